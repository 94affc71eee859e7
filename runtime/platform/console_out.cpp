/*
 * Writes text, numbers and C strings to standard output as UTF-8. Text goes one of two ways: on a
 * terminal, 1- and 2-byte text is scanned for escape sequences, which are carried out through the
 * vt functions; otherwise it is encoded and written unchanged. Both ways gather bytes in a stack
 * buffer and end in write_all. The sequences share one current attribute, which
 * console_set_attribute keeps in step with the terminal and erasing reads. console_init_output
 * decides which way applies, so it should run before the first output.
 */
#include "runtime/platform/console_out.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/heap.hpp"
#include "runtime/platform/console_vt.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/quit.hpp"
#include "runtime/unicode.hpp"

namespace zem::platform {

int stdout_fd = 1;
bool console_output = true;
uint16_t console_default_attributes = 0x07;

namespace {

constexpr char LINE_END = '\n';
constexpr uint32_t CONSOLE_UNITS = 510;  // characters gathered before a console write
constexpr size_t REDIRECTED_BYTES = 1020;  // bytes gathered before a redirected write

// The attribute word the console shows now.
uint16_t current_attribute = 0x07;

// Copies through memcpy because the text need not be aligned for its unit size. Any unit other
// than 1 or 2 is read as 4 bytes.
uint32_t unit_at(const uint8_t* p, int unit) {
    if (unit == 1) return *p;
    if (unit == 2) {
        uint16_t u;
        std::memcpy(&u, p, 2);
        return u;
    }
    uint32_t c;
    std::memcpy(&c, p, 4);
    return c;
}

// A character of 1- or 2-byte text: below U+10000 by construction.
size_t encode_unit(uint32_t c, uint8_t* out) {
    if (c < 0x80) {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
}

void screen_info_dump() {
    // Read before the first line is printed, as printing moves the cursor that is being reported.
    vt::ScreenInfo info = vt::screen_info();
    auto w = static_cast<int32_t>(info.width), h = static_cast<int32_t>(info.height);
    print_line({PrintItem::str("Screen buffer info:")});
    print_line({PrintItem::str("   size______ "), PrintItem::integer(w), PrintItem::str("x"), PrintItem::integer(h)});
    print_line({PrintItem::str("   cursor____ "), PrintItem::integer(static_cast<int32_t>(info.column)),
                PrintItem::str("x"), PrintItem::integer(static_cast<int32_t>(info.row))});
    print_line({PrintItem::str("   attribute_ "), PrintItem::hex(current_attribute), PrintItem::str(" "),
                PrintItem::hex(console_default_attributes)});
    print_line({PrintItem::str("   left______ "), PrintItem::integer(0), PrintItem::str(" top: "), PrintItem::integer(0)});
    // The last column is one less than the width, 79 for 80, and an unknown width of 0 stays 0
    // instead of becoming -1.
    print_line({PrintItem::str("   right_____ "), PrintItem::integer(w > 0 ? w - 1 : 0), PrintItem::str(" bottom: "),
                PrintItem::integer(h > 0 ? h - 1 : 0)});
    print_line({PrintItem::str("   max_______ "), PrintItem::integer(w), PrintItem::str("x"), PrintItem::integer(h)});
}

// Formats a number and writes it as text of 1-byte characters.
template <class T>
void print_number(const char* format, T value) {
    // Ample for the formats used here: the longest, a double with 16 significant digits, a sign
    // and an exponent, takes under 30 characters. So n can serve as the length without a check for
    // truncation.
    char scratch[64];
    int n = std::snprintf(scratch, sizeof scratch, format, value);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    write_text(scratch, length, 1, false);
    print_hooks::call_cstring(scratch, length, 0);
}

}  // namespace

void console_init_output() { console_output = isatty(stdout_fd) == 1; }

void write_all(int fd, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0) {
            // A signal arrived before any byte was written, so the same write is tried again.
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // a non-blocking descriptor: wait until it takes more
                pollfd w{fd, POLLOUT, 0};
                // Waits without a time limit. If poll itself fails for a reason other than a
                // signal, control falls through and that error is the one reported.
                if (poll(&w, 1, -1) >= 0 || errno == EINTR) continue;
            }
            // The loop relies on this call not returning: done is negative here, and adding it
            // below would move p backwards.
            runtime::output_refused(errno);
        }
        // A write may take part of the data, so the rest goes round again.
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void write_text(const void* start, size_t bytes, int unit, bool line_end) {
    if (console_output && unit != 4) console_write_escaped(start, bytes, unit, line_end);
    else write_utf8(start, bytes, unit, line_end);
}

void print_latin1(const void* start, size_t bytes) { write_text(start, bytes, 1, false); }
void print_line_latin1(const void* start, size_t bytes) { write_text(start, bytes, 1, true); }
void print_ucs2(const void* start, size_t bytes) { write_text(start, bytes, 2, false); }
void print_line_ucs2(const void* start, size_t bytes) { write_text(start, bytes, 2, true); }
// No sequence is carried out in 4-byte text, on a terminal or not.
void print_ucs4(const void* start, size_t bytes) { write_utf8(start, bytes, 4, false); }
void print_line_ucs4(const void* start, size_t bytes) { write_utf8(start, bytes, 4, true); }

void write_utf8(const void* start, size_t bytes, int unit, bool line_end) {
    // A character is stored at offset 1020 at the latest, because a larger count is flushed at
    // once. The 8 spare bytes hold that character, or the line end after the loop.
    uint8_t out[REDIRECTED_BYTES + 8];
    size_t pending = 0;
    auto* p = static_cast<const uint8_t*>(start);
    auto* end = p + bytes;
    auto u = static_cast<size_t>(unit);
    // Runs while a whole unit is left, so 5 bytes of 2-byte text give two characters and the odd
    // byte is dropped.
    for (; static_cast<size_t>(end - p) >= u; p += u) {
        pending += static_cast<size_t>(unicode::encode_utf8_char(unit_at(p, unit), out + pending));
        if (pending > REDIRECTED_BYTES) {
            write_all(stdout_fd, out, pending);
            pending = 0;
        }
    }
    if (line_end) out[pending++] = LINE_END;
    write_all(stdout_fd, out, pending);
}

void console_write_escaped(const void* start, size_t bytes, int unit, bool line_end) {
    // At 3 bytes for each of 510 characters the text fits exactly, and the spare bytes leave room
    // for the line end.
    uint8_t out[CONSOLE_UNITS * 3 + 8];
    size_t pending = 0;
    uint32_t units = 0;
    auto flush = [&] {
        write_all(stdout_fd, out, pending);
        pending = 0;
        units = 0;
    };
    auto* p = static_cast<const uint8_t*>(start);
    auto* end = p + bytes;
    auto u = static_cast<size_t>(unit);
    while (static_cast<size_t>(end - p) >= u) {
        uint32_t c = unit_at(p, unit);
        if (c == 0x1B) {
            // Text gathered so far must reach the terminal first, or it would appear with the new
            // colour or at the new cursor position.
            flush();
            // Zero means no sequence starts here, and the escape character is then written like
            // any other.
            if (size_t taken = console_ansi_escape(p, end, unit)) {
                p += taken;
                continue;
            }
        }
        pending += encode_unit(c, out + pending);
        p += u;
        if (++units >= CONSOLE_UNITS) flush();
    }
    if (line_end) out[pending++] = LINE_END;
    flush();
}

// Runs one sequence and answers how many bytes it took, the escape included. Zero is returned just
// when no '[' follows; an unknown final character still ends the sequence and is swallowed with
// it.
size_t console_ansi_escape(const void* esc_at, const void* end_at, int unit) {
    auto* esc = static_cast<const uint8_t*>(esc_at);
    auto* end = static_cast<const uint8_t*>(end_at);
    auto u = static_cast<size_t>(unit);
    const uint8_t* p = esc + u;
    // Characters are judged by the low byte of their unit, the first one in memory.
    if (static_cast<size_t>(end - p) < u || *p != '[') return 0;
    p += u;
    // ESC[1;31m with current attribute 0x07 goes through the states in this order: n becomes 1,
    // the separator is passed, and m becomes 31. At the 'm', code 1 gives 0x8F and code 31 turns
    // that into 0x8C, which is then set once.
    enum { START, NUMBER_1, AFTER_SEPARATOR, NUMBER_2 } state = START;
    uint32_t n = 0, m = 0;
    int32_t running = -1;  // the attribute being built; read from the console on first use
    auto sgr = [&](uint32_t code) {
        // Later codes build on the earlier ones instead of on the console's attribute, so their
        // order in the sequence counts.
        running = console_sgr(running < 0 ? current_attribute : static_cast<uint16_t>(running), code);
    };
    auto taken = [&] { return static_cast<size_t>(p - esc); };
    while (static_cast<size_t>(end - p) >= u) {
        uint8_t c = *p;
        p += u;
        bool digit = c >= '0' && c <= '9';
        switch (state) {
            case START:
                if (digit) {
                    n = c - '0';
                    state = NUMBER_1;
                    continue;
                }
                switch (c) {
                    case ';': continue;
                    case 's': vt::save_cursor(); break;
                    case 'u': vt::restore_cursor(); break;
                    case 'K': console_erase(4); break;
                    case 'J': console_erase(0); break;
                    case 'H':
                    case 'f': vt::cursor_to(0, 0); break;
                    case '?': screen_info_dump(); break;
                    default: break;
                }
                return taken();
            case NUMBER_1:
                if (digit) {
                    // The remainder keeps the number below 65535, so a long run of digits cannot
                    // overflow and the value fits the 16-bit attribute.
                    n = (n * 10 + (c - '0')) % 65535;
                    continue;
                }
                switch (c) {
                    case ';': state = AFTER_SEPARATOR; continue;
                    case 'm':
                        sgr(n);
                        console_set_attribute(static_cast<uint16_t>(running));
                        break;
                    case 'A':
                    case 'B':
                    case 'C':
                    case 'D': vt::cursor_move(static_cast<char>(c), n); break;
                    case 'J':
                        if (n == 1 || n == 2) console_erase(static_cast<int>(n));
                        break;
                    case 'K':
                        // J hands its number on as the erase mode, while K needs modes of its own:
                        // 4 without a number, 5 for 1 and 3 for 2.
                        if (n == 1) console_erase(5);
                        else if (n == 2) console_erase(3);
                        break;
                    default: break;
                }
                return taken();
            case AFTER_SEPARATOR:
                if (digit) {
                    m = c - '0';
                    state = NUMBER_2;
                    continue;
                }
                if (c == ';') continue;
                return taken();
            case NUMBER_2:
                if (digit) {
                    m = (m * 10 + (c - '0')) % 65535;
                    continue;
                }
                switch (c) {
                    case ';':
                        // Two numbers are held at a time, so a third one applies this pair to
                        // running and starts over. ESC[1;31;42m reaches 0x8C here, and 42 then
                        // makes it 0xAC; nothing is shown until the 'm'.
                        sgr(n);
                        sgr(m);
                        n = m = 0;
                        state = START;
                        continue;
                    case 'm':
                        sgr(n);
                        sgr(m);
                        console_set_attribute(static_cast<uint16_t>(running));
                        break;
                    case 'H':
                    case 'f': vt::cursor_to(n, m); break;  // the column comes first
                    default: break;
                }
                return taken();
        }
    }
    // Cut off by the end of the text: consumed, no effect.
    return static_cast<size_t>(end - esc);
}

// Escape sequences are not interpreted here, on a terminal or not. Redirected output gets the
// bytes as they are, without encoding, and the hook gets the original text once either way.
void print_cstring(const char* text) {
    size_t n = std::strlen(text);
    if (console_output) {
        // Each byte is one character of the same value.
        for (size_t i = 0; i < n;) {
            uint8_t out[CONSOLE_UNITS * 2];
            size_t pending = 0;
            // A byte encodes to at most 2 bytes, so the loop stops while fewer than 2 are free.
            // The outer loop then goes on from the same i.
            for (; i < n && pending + 2 <= sizeof out; ++i)
                pending += encode_unit(static_cast<uint8_t>(text[i]), out + pending);
            write_all(stdout_fd, out, pending);
        }
    } else {
        write_all(stdout_fd, text, n);
    }
    print_hooks::call_cstring(text, n, 0);
}

void print_integer(int32_t n) { print_number("%i", n); }
void print_hex_byte(uint8_t b) { print_number("%02X", static_cast<unsigned>(b)); }
// Padded with zeros to 8 digits: 255 prints as 000000FF.
void print_hex(uint32_t n) { print_number("%08X", n); }
void print_float(double d) { print_number("%.16g", d); }
void print_float32(float f) { print_number("%.7g", static_cast<double>(f)); }

// Changes just the remembered attribute and sends nothing to the terminal.
void console_save_attributes() { current_attribute = console_default_attributes; }

// Answers the attribute that results from applying one code to a, without touching the console.
// The low four bits are the foreground and the next four the background, so code 7 turns 0x07 into
// 0x70 and drops the bits above them.
uint16_t console_sgr(uint16_t a, uint32_t code) {
    static const uint8_t foreground[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    switch (code) {
        case 0: return console_default_attributes;
        case 1: return a | 0x08 | 0x80;
        case 4: return a | 0x8000;
        case 7: return static_cast<uint16_t>(((a & 0xF0) >> 4) | ((a & 0x0F) << 4));
        case 39: return a | 0x08;
        case 49: return a | 0x80;
        default: break;
    }
    // The mask keeps bit 0x08, so a foreground made bright by code 1 stays bright when a colour
    // follows. The background line below keeps 0x80 likewise: code 44 on 0x07 gives 0x17.
    if (code >= 30 && code <= 37) return static_cast<uint16_t>((a & 0xF8) | foreground[code - 30]);
    if (code >= 40 && code <= 47) return static_cast<uint16_t>((a & 0x8F) | (foreground[code - 40] << 4));
    // A code not handled above replaces the whole attribute: 12 gives 0x000C whatever a was.
    return static_cast<uint16_t>(code);
}

void console_set_attribute(uint16_t attribute) {
    // Remembered here because later sequences build on it and console_erase passes it on.
    current_attribute = attribute;
    vt::set_attribute(attribute, console_default_attributes);
}

void console_erase(int mode) { vt::erase(mode, current_attribute, console_default_attributes); }

}  // namespace zem::platform
