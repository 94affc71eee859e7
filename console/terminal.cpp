#include "console/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/callback.hpp"
#include "runtime/case.hpp"
#include "runtime/memory.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/platform/faults.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"
#include "terminal-ui/console_input.hpp"

namespace zem::series {
Off reserve_tail(Off buffer, int64_t n);
}

namespace zem::terminal {

namespace {

// --- Module state ---------------------------------------------------------------------------

bool interactive = false;  // standard input is a terminal
bool drawing = false;      // ... and standard output too: only then is anything drawn
bool input_ended = false;  // redirected input has run out

// Bytes read from standard input and not used yet: kept across edits so that pasted or
// typed-ahead text is never lost.
std::string pending;
size_t pending_at = 0;

// The line being edited (head index = caret), its history block, and the text a completion left
// for the next edit. Root cells: the collector follows and relocates them.
Cell* line_cell = nullptr;
Cell* history_cell = nullptr;
Cell* kept_cell = nullptr;

int32_t columns = 80;  // width of the screen
bool hidden = false;

// Where the edit's prompt starts, as a column of the first row, and where the terminal's cursor
// is, as a linear position counted from the start row's column 0 (row = pos / columns).
int32_t start_column = 0;
int32_t cursor_pos = 0;
bool first_draw = true;

Cell* arg(int32_t n) { return stack::arguments + n; }

// What the editor draws is gathered and written before it waits for input: one write per key
// would make a long paste crawl.
std::string drawn;

void out(const std::string& s) {
    if (drawing) drawn += s;
}

void flush_out() {
    if (!drawn.empty()) platform::write_all(platform::stdout_fd, drawn.data(), drawn.size());
    drawn.clear();
}

// --- Raw byte input -------------------------------------------------------------------------

// Reads what standard input has into `pending`; false at its end or on an error. With a wait
// (milliseconds) answers false when nothing came in that time.
bool fill(int wait_ms) {
    flush_out();
    for (;;) {
        if (wait_ms >= 0) {
            struct pollfd p {0, POLLIN, 0};
            const int n = ::poll(&p, 1, wait_ms);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
        }
        char chunk[4096];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n > 0) {
            if (pending_at == pending.size()) {
                pending.clear();
                pending_at = 0;
            }
            pending.append(chunk, size_t(n));
            return true;
        }
        if (n < 0 && errno == EINTR) {
            if (gui::resize_pending()) return false;
            continue;
        }
        return false;
    }
}

int read_byte() {
    if (pending_at == pending.size() && !fill(-1)) return -1;
    return uint8_t(pending[pending_at++]);
}

// One UTF-8 character of redirected input; -1 at the end. A byte that cannot start a sequence,
// or a sequence cut short, gives U+FFFD.
int32_t read_utf8_char() {
    const int b = read_byte();
    if (b < 0) return -1;
    if (b < 0x80) return b;
    int more = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (more < 0 || b >= 0xF8) return 0xFFFD;
    int32_t cp = b & (0x3F >> more);
    for (int i = 0; i < more; i++) {
        if (pending_at == pending.size() && !fill(-1)) return 0xFFFD;
        const uint8_t c = uint8_t(pending[pending_at]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        pending_at++;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr int32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0xFFFD;
    return cp;
}

// Appends the characters of one input line to the string; the line feed is not kept, a
// carriage return before it is.
void stdin_readline(Cell* line) {
    for (;;) {
        const int32_t c = read_utf8_char();
        if (c < 0) {
            input_ended = true;
            return;
        }
        if (c == '\n') return;
        string::append_char(line, uint32_t(c));
    }
}

// --- Terminal mode and output ---------------------------------------------------------------

// Raw mode, the way back from it on every exit path and the window-size signal are the
// terminal layer's, shared with the view.
void enter_raw() { gui::enter_raw_mode(true); }
void leave_raw() { gui::restore_console(); }

Cell* console_field(const char* name) {
    Cell* system = word::get(word::push_global(symbol::make("system")));
    stack::top--;
    if (type_of(*system) != TYPE_OBJECT) return nullptr;
    const Cell console_word{TYPE_WORD, 0, uint32_t(symbol::make("console")), word::NO_INDEX};
    Cell* console = object::find_value(system, &console_word);
    if (type_of(*console) != TYPE_OBJECT) return nullptr;
    const Cell field{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX};
    if (object::word_index(console, &field) < 0) return nullptr;
    return object::find_value(console, &field);
}

// Reads the window size into system/console/size; a failed query keeps what is known.
void read_window_size() {
    gui::take_resize();
    int32_t width = 0, height = 0;
    if (!gui::window_size(width, height)) return;
    columns = width > 0 ? width : 80;
    Cell* size = console_field("size");
    if (size) *size = Cell{TYPE_PAIR, 0, uint32_t(columns), uint32_t(height > 0 ? height : 50)};
}

// The cursor's column as the terminal reports it, 0 when it does not answer. Bytes that come
// in before the report are keys typed ahead: they stay for the editor.
int32_t query_cursor_column() {
    if (!drawing) return 0;
    out("\x1b[6n");
    if (pending_at == pending.size()) {
        pending.clear();
        pending_at = 0;
    }
    for (;;) {
        for (size_t report = pending.find("\x1b[", pending_at); report != std::string::npos;
             report = pending.find("\x1b[", report + 1)) {
            int row = 0, col = 0, used = 0;
            if (std::sscanf(pending.c_str() + report, "\x1b[%d;%dR%n", &row, &col, &used) == 2 &&
                used > 0) {
                pending.erase(report, size_t(used));
                return col > 0 ? col - 1 : 0;
            }
        }
        // Keys typed ahead may come first: they stay, and the report is awaited behind them.
        if (!fill(200)) break;
    }
    return 0;
}

// --- Measuring and drawing ------------------------------------------------------------------

// Appends the drawn form of character c to `text` and moves the linear position over it.
// Escape sequences are copied and take no room; a tab shows as four spaces.
void measure_char(uint32_t c, bool mask, std::string& text, int32_t& pos) {
    if (c == '\t') {
        text += mask ? "*" : "    ";
        pos += mask ? 1 : 4;
        return;
    }
    if (mask) c = '*';
    int w = c >= 0x1F300 && c <= 0x1F5FF ? 2 : char_width::cell_width(c);
    if (w == 2 && pos % columns == columns - 1) pos++;  // a wide character never splits
    pos += w;
    char b[4];
    int n = 0;
    if (c < 0x80) b[n++] = char(c);
    else if (c < 0x800) {
        b[n++] = char(0xC0 | (c >> 6));
        b[n++] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        b[n++] = char(0xE0 | (c >> 12));
        b[n++] = char(0x80 | ((c >> 6) & 0x3F));
        b[n++] = char(0x80 | (c & 0x3F));
    } else {
        b[n++] = char(0xF0 | (c >> 18));
        b[n++] = char(0x80 | ((c >> 12) & 0x3F));
        b[n++] = char(0x80 | ((c >> 6) & 0x3F));
        b[n++] = char(0x80 | (c & 0x3F));
    }
    text.append(b, size_t(n));
}

// Measures characters [from, to) of a string; escape sequences count nothing.
void measure(Cell* s, uint32_t from, uint32_t to, bool mask, std::string& text, int32_t& pos) {
    for (uint32_t i = from; i < to; i++) {
        const uint32_t c = string::char_at(s, i);
        if (c == 0x1B && !mask) {
            text += char(0x1B);
            if (i + 1 < to) {
                const uint32_t k = string::char_at(s, i + 1);
                if (k == '[' || k == '(') {
                    text += char(k);
                    i++;
                    while (i + 1 < to) {
                        const uint32_t d = string::char_at(s, ++i);
                        if (d < 0x80) text += char(d);
                        if (!((d >= '0' && d <= '9') || d == ';')) break;
                    }
                }
            }
            continue;
        }
        measure_char(c, mask, text, pos);
    }
}

// Moves the terminal's cursor to a linear position.
void move_to(int32_t pos) {
    const int32_t row = pos / columns, from_row = cursor_pos / columns;
    std::string s;
    if (row < from_row) s += "\x1b[" + std::to_string(from_row - row) + "A";
    if (row > from_row) s += "\x1b[" + std::to_string(row - from_row) + "B";
    s += "\x1b[" + std::to_string(pos % columns + 1) + "G";
    out(s);
    cursor_pos = pos;
}

// Called with the cursor just past the line's end. A space is drawn there and the cursor put
// back on it, so the cursor always rests on a cell of the line: a terminal that reflows its rows
// when the window's width changes then keeps it at the same place in the line, and the rows
// counted back to the prompt on a resize are the rows the terminal shows. Without it, a cursor
// past a line that fills its last row would land at that row's end or on the next row, depending
// on the terminal. Text ending at a row's end leaves the terminal waiting there: the space wraps
// it, and a carriage return returns over the space.
void settle(int32_t end) {
    const int32_t column = end % columns;
    out(column == 0 ? std::string(" \r") : " \x1b[" + std::to_string(column + 1) + "G");
    cursor_pos = end;
}

struct Layout {
    std::string text;  // prompt and line as drawn
    int32_t caret = 0;
    int32_t end = 0;
};

Layout layout(Cell* prompt) {
    Layout l;
    int32_t pos = start_column;
    measure(prompt, prompt->w1, string::length_from_start(prompt), false, l.text, pos);
    const uint32_t caret = line_cell->w1, n = string::length_from_start(line_cell);
    measure(line_cell, 0, caret, hidden, l.text, pos);
    l.caret = pos;
    // A wide character pushed off the last column is drawn on the next row: the caret before it
    // is there too.
    if (caret < n && !hidden && pos % columns == columns - 1) {
        const uint32_t c = string::char_at(line_cell, caret);
        if ((c >= 0x1F300 && c <= 0x1F5FF) || char_width::cell_width(c) == 2) l.caret = pos + 1;
    }
    measure(line_cell, caret, n, hidden, l.text, pos);
    l.end = pos;
    return l;
}

void redraw(Cell* prompt, bool full) {
    if (!drawing) return;
    if (first_draw) {
        first_draw = false;
        start_column = query_cursor_column();
        cursor_pos = start_column;
        full = true;
    }
    Layout l = layout(prompt);
    if (full) {
        move_to(start_column);
        out("\x1b[J" + l.text);
        settle(l.end);
    }
    move_to(l.caret);
}

// --- Keys -----------------------------------------------------------------------------------

// Keys are decoded in place from `pending`: copying what follows a key for each key would make a
// long paste quadratic. fill() appends to `pending` (or restarts it when all was used, resetting
// pending_at, which is the decoder's position).
bool more_from_stdin(std::string&, bool wait_briefly) { return fill(wait_briefly ? 50 : -1); }

int32_t read_key() { return decode_key(pending, &pending_at, more_from_stdin); }

// --- Editing --------------------------------------------------------------------------------

uint32_t line_length() { return string::length_from_start(line_cell); }

void set_line_text(Cell* source) {
    string::truncate(line_cell, 0);
    line_cell->w1 = 0;
    if (source && type_of(*source) == TYPE_STRING) {
        const uint32_t n = string::length_from_start(source);
        for (uint32_t i = 0; i < n; i++) string::append_char(line_cell, string::char_at(source, i));
    }
    line_cell->w1 = line_length();
}

int32_t history_length() {
    return type_of(*history_cell) == TYPE_BLOCK ? block::zs_length_q(history_cell) : 0;
}

// The entry at a browsing position; a value that is not a string counts as an empty line.
void fetch_history(int32_t position) {
    Cell* entry = block::zs_abs_at(history_cell, history_cell->w1 + uint32_t(position));
    set_line_text(entry);
}

void add_history() {
    if (hidden || line_length() == 0 || type_of(*history_cell) != TYPE_BLOCK) return;
    if (history_length() > 0) {
        Cell* newest = block::zs_head(history_cell);
        if (type_of(*newest) == TYPE_STRING) {
            Cell a = *line_cell, b = *newest;
            a.w1 = 0;
            b.w1 = 0;
            Cell* pa = stack::push(&a);
            Cell* pb = stack::push(&b);
            const bool same = string::compare_strings(pa, pb, 0, false) == 0 &&
                              string::length_from_start(pa) == string::length_from_start(pb);
            stack::top = pa;
            if (same) return;
        }
    }
    Cell* line = stack::push(line_cell);
    line->w1 = 0;  // the entry is the whole line, whatever the caret
    block::insert_value(history_cell, line, false, false);
    stack::top = line;
}

// --- Completion -----------------------------------------------------------------------------

// Copies every character of a string (from its buffer start, whatever its index) into dst.
void copy_text(Cell* dst, const Cell* source) {
    string::truncate(dst, 0);
    dst->w1 = 0;
    Cell* src = const_cast<Cell*>(source);
    const uint32_t n = string::length_from_start(src);
    for (uint32_t i = 0; i < n; i++) string::append_char(dst, string::char_at(src, i));
}

bool is_text(const Cell* c) {
    const uint32_t t = type_of(*c);
    return t == TYPE_STRING || t == TYPE_FILE;
}

enum Completed { COMPLETED_NOTHING, COMPLETED_IN_PLACE, COMPLETED_LISTED };

// Tab: asks the console's completer about the word before the caret and applies its answer.
Completed complete(Cell* prompt) {
    Cell* base = stack::top;
    // Names first: making a symbol may allocate, and the context's cell would move under us.
    const int32_t ctx_name = symbol::make("zem-complete-ctx");
    const Cell field{TYPE_WORD, 0, uint32_t(symbol::make("complete-input")), word::NO_INDEX};
    Cell* ctx = word::get(word::push_global(ctx_name));
    stack::top = base;
    if (type_of(*ctx) != TYPE_OBJECT || object::word_index(ctx, &field) < 0) return COMPLETED_NOTHING;
    const Cell fn = *object::find_value(ctx, &field);
    if (type_of(fn) != TYPE_FUNCTION) return COMPLETED_NOTHING;
    flush_out();  // the completer may print
    Cell* f = stack::push(&fn);
    Cell* name = stack::push(&field);
    stack::push_function_frame(name, f->w1);
    stack::push(line_cell);
    const Cell yes{TYPE_LOGIC, 1, 0, 0};
    stack::push(&yes);
    callback::call_function(f, context::global, name, callback::KIND_INTERPRETER);
    const Cell out_value = *stack::arguments;
    stack::pop_function_frame();
    stack::top = base;
    if (type_of(out_value) != TYPE_BLOCK) return COMPLETED_NOTHING;
    Cell* answer = stack::push(&out_value);
    const int32_t n = block::zs_length_q(answer);
    const Cell first = n > 0 ? *block::zs_abs_at(answer, answer->w1) : none_value;
    if (!is_text(&first)) {
        stack::top = base;
        return COMPLETED_NOTHING;
    }
    Cell* head = stack::push(&first);
    copy_text(kept_cell, line_cell);
    kept_cell->w1 = line_cell->w1;
    if (n == 1) {
        copy_text(line_cell, head);
        line_cell->w1 = head->w1;
        stack::top = base;
        redraw(prompt, true);
        return COMPLETED_IN_PLACE;
    }
    // Several: the line with the common part opens the next edit, and the candidates are
    // listed where the line was.
    copy_text(kept_cell, head);
    kept_cell->w1 = head->w1;
    string::truncate(line_cell, 0);
    line_cell->w1 = 0;
    for (int32_t i = 1; i < n; i++) {
        // On the stack: appending may collect, and the collector moves what it follows.
        Cell* src = stack::push(block::zs_abs_at(answer, answer->w1 + uint32_t(i)));
        if (!is_text(src)) continue;
        const uint32_t from = src->w1, len = string::length_from_start(src);
        for (uint32_t k = from; k < len; k++) string::append_char(line_cell, string::char_at(src, k));
        string::append_char(line_cell, ' ');
    }
    stack::top = base;
    line_cell->w1 = line_length();
    redraw(prompt, true);
    Layout l = layout(prompt);
    if (drawing) move_to(l.end / columns * columns);
    string::truncate(line_cell, 0);
    line_cell->w1 = 0;
    return COMPLETED_LISTED;
}

void edit_line(Cell* prompt) {
    first_draw = true;
    start_column = 0;
    read_window_size();
    int32_t browse = -1;
    if (type_of(*history_cell) == TYPE_BLOCK) history_cell->w1 = 0;
    if (string::length_from_start(kept_cell) > 0) {
        set_line_text(kept_cell);
        line_cell->w1 = kept_cell->w1;
    }
    redraw(prompt, true);
    for (;;) {
        if (gui::resize_pending()) {
            read_window_size();
            redraw(prompt, true);
        }
        const int32_t key = read_key();
        if (key == KEY_FAILED) {
            if (gui::resize_pending()) continue;
            // The terminal went away: the edit ends with what there is, like redirected input.
            input_ended = true;
            line_cell->w1 = 0;
            return;
        }
        const uint32_t caret = line_cell->w1, n = line_length();
        switch (key) {
            case KEY_ENTER: {
                Layout l = layout(prompt);
                if (drawing) {
                    move_to(l.end);
                    out("\x1b[K");  // the space past the end
                    move_to(l.end / columns * columns);
                }
                add_history();
                line_cell->w1 = 0;
                string::truncate(kept_cell, 0);
                kept_cell->w1 = 0;
                return;
            }
            case 8:
            case 127:
                if (caret > 0) {
                    string::remove_char(line_cell, caret - 1);
                    line_cell->w1 = caret - 1;
                    const bool at_end = caret - 1 == line_length();
                    redraw(prompt, !at_end);
                    if (at_end) {
                        out("\x1b[J");
                        settle(cursor_pos);
                    }
                }
                break;
            case KEY_LEFT:
            case 2:
                if (caret > 0) {
                    line_cell->w1 = caret - 1;
                    redraw(prompt, false);
                }
                break;
            case KEY_RIGHT:
            case 6:
                if (caret < n) {
                    line_cell->w1 = caret + 1;
                    redraw(prompt, false);
                }
                break;
            case KEY_UP:
            case 16:
                if (browse >= history_length() - 1) {
                    set_line_text(nullptr);
                } else {
                    fetch_history(++browse);
                }
                redraw(prompt, true);
                break;
            case KEY_DOWN:
            case 14:
                if (browse < 0) {
                    set_line_text(nullptr);
                } else {
                    fetch_history(browse--);
                }
                redraw(prompt, true);
                break;
            case KEY_HOME:
            case 1:
                line_cell->w1 = 0;
                redraw(prompt, true);
                break;
            case KEY_END:
            case 5:
                line_cell->w1 = n;
                redraw(prompt, true);
                break;
            case KEY_DELETE:
                if (caret < n) {
                    string::remove_char(line_cell, caret);
                    redraw(prompt, true);
                }
                break;
            case 11:
                if (caret < n) {
                    string::truncate(line_cell, caret);
                    redraw(prompt, true);
                }
                break;
            case 4:
                if (caret < n) {
                    string::remove_char(line_cell, caret);
                    redraw(prompt, true);
                } else if (n == 0) {
                    set_line_text(nullptr);
                    string::append_char(line_cell, 'q');
                    line_cell->w1 = 0;
                    return;
                }
                break;
            case 3:
                set_line_text(nullptr);
                string::append_char(line_cell, 'q');
                line_cell->w1 = 0;
                return;
            case 27:
                string::truncate(kept_cell, 0);
                kept_cell->w1 = 0;
                string::append_char(line_cell, 27);
                line_cell->w1 = 0;
                return;
            case '\t':
                {
                    const Completed done = complete(prompt);
                    if (done == COMPLETED_LISTED) return;
                    if (done == COMPLETED_IN_PLACE) break;
                }
                [[fallthrough]];
            default:
                // Tab typed as a character when it completes nothing.
                if (key < 32 && key != '\t') break;
                if (caret == n) {
                    string::append_char(line_cell, uint32_t(key));
                    line_cell->w1 = n + 1;
                    if (drawing) {
                        std::string text;
                        int32_t pos = cursor_pos;
                        measure_char(uint32_t(key), hidden, text, pos);
                        out(text);
                        // The caret follows the new end: no layout of the whole line.
                        settle(pos);
                    }
                } else {
                    string::insert_char(line_cell, caret, uint32_t(key));
                    line_cell->w1 = caret + 1;
                    redraw(prompt, true);
                }
        }
    }
}

// --- Routines -------------------------------------------------------------------------------

void set_buffer_history() {
    *line_cell = *arg(0);
    *history_cell = *arg(1);
}

void read_input() {
    Cell* prompt = arg(0);
    // An interrupt that came while nothing ran (a read of redirected input) must not stop the
    // next command.
    struct Forget {
        ~Forget() { platform::interrupt_requested = 0; }
    } forget;
    if (!interactive) {
        hidden = false;
        stdin_readline(line_cell);
        return;
    }
    hidden = type_of(*arg(1)) == TYPE_LOGIC && arg(1)->w1 != 0;
    std::fflush(nullptr);
    enter_raw();
    edit_line(prompt);
    leave_raw();
    out("\n");
    flush_out();
}

void terminate_console() {}

// From here on Ctrl-C stops the evaluation and returns to the prompt instead of ending the
// process: the console's session (and its history) must not be lost to it.
void halt_on_interrupt() { platform::interrupt_halts = 1; }

void input_stdin() {
    Cell* s = stack::push(&none_value);
    string::make_at(s, 256);
    stdin_readline(s);
    stack::set_result(s);
}

void read_stdin() {
    Cell* buffer = arg(0);
    const int32_t want = type_of(*arg(1)) == TYPE_INTEGER ? int32_t(arg(1)->w2) : 0;
    int64_t n = 0;
    if (want > 0) {
        // Bytes already taken in by the line reader come first.
        if (pending_at == pending.size()) fill(-1);
        n = std::min<int64_t>(want, int64_t(pending.size() - pending_at));
    }
    if (n > 0) {
        // Room is made as needed: the bytes land at the head whatever room the binary had. A
        // position left past the tail (the series was cleared through another reference) is
        // the tail: writing there would go past the bytes just reserved.
        const Off node_buffer = *at<Off>(buffer->w2);
        const Off old_tail = series::reserve_tail(node_buffer, n);
        SeriesBuffer* b = buffer_of(buffer->w2);
        const Off length = old_tail - b->head;
        if (buffer->w1 > length) buffer->w1 = length;
        std::memcpy(at<uint8_t>(b->head) + buffer->w1, pending.data() + pending_at, size_t(n));
        pending_at += size_t(n);
    }
    stack::set_result(buffer);
}

void input_ended_q() {
    const Cell answer{TYPE_LOGIC, input_ended ? 1u : 0u, 0, 0};
    stack::set_result(&answer);
}

// system/console/init: the window title, the input mode and the console's size.
void console_init() {
    interactive = isatty(0) == 1;
    drawing = interactive && isatty(1) == 1;
    if (isatty(1) == 1) {
        std::string title = "\x1b]0;" + string::to_utf8(arg(0)) + "\x07";
        platform::write_all(platform::stdout_fd, title.data(), title.size());
    }
    if (interactive) {
        // The terminal is given back however the process ends.
        gui::install_exit_handlers();
        read_window_size();
    }
    Cell* size = console_field("size");
    if (size && type_of(*size) == TYPE_PAIR && (size->w2 == 0 || size->w3 == 0))
        *size = Cell{TYPE_PAIR, 0, 80, 50};
    if (!kept_cell) {
        kept_cell = root::append();
        string::make_at(kept_cell, 1);
    }
}

}  // namespace

void restore() { gui::restore_terminal_now(); }

int32_t decode_key(std::string& bytes, size_t* at, MoreBytes more) {
    for (;;) {
        if (*at == bytes.size() && !more(bytes, false)) return KEY_FAILED;
        gui::InputForm f;
        const size_t length = gui::decode_form(bytes, *at, f);
        if (length == 0) {
            // Cut off: after ESC only a brief wait tells a lone Esc from a sequence.
            const bool escape = bytes[*at] == 0x1B;
            if (more(bytes, escape)) continue;
            if (escape && *at + 1 == bytes.size()) {
                ++*at;
                return 27;
            }
            *at = bytes.size();
            return escape ? KEY_OTHER : 0xFFFD;
        }
        const size_t start = *at;
        *at += length;
        switch (f.kind) {
            // A line typed ahead while the terminal was in its normal mode ends with LF, not CR.
            case gui::InputForm::CONTROL: return f.value == '\n' ? KEY_ENTER : int32_t(f.value);
            case gui::InputForm::CHARACTER: return int32_t(f.value);
            case gui::InputForm::INVALID: return 0xFFFD;
            case gui::InputForm::PAIR:
                if (f.value >= 0x20 && f.value < 0x7F) return int32_t(f.value);  // Alt with a key: the key
                // Anything else after ESC is a key of its own.
                *at = start + 1;
                return 27;
            case gui::InputForm::STRING: return KEY_OTHER;
            case gui::InputForm::SS3: case gui::InputForm::CSI: break;
        }
        // Modifiers (";5" and the like) are ignored: the key is the plain one.
        switch (f.kind == gui::InputForm::SS3 ? int(f.value) : f.final_byte) {
            case 'A': return KEY_UP;
            case 'B': return KEY_DOWN;
            case 'C': return KEY_RIGHT;
            case 'D': return KEY_LEFT;
            case 'H': return KEY_HOME;
            case 'F': return KEY_END;
            case '~':
                if (f.kind == gui::InputForm::SS3) return KEY_OTHER;
                switch (f.params[0]) {
                    case 1: case 7: return KEY_HOME;
                    case 4: case 8: return KEY_END;
                    case 2: return KEY_INSERT;
                    case 3: return KEY_DELETE;
                    case 5: return KEY_PAGE_UP;
                    case 6: return KEY_PAGE_DOWN;
                    default: return KEY_OTHER;
                }
            default: return KEY_OTHER;
        }
    }
}

void register_routines() {
    static bool done = false;
    if (!line_cell) {
        line_cell = root::append();
        history_cell = root::append();
        *line_cell = none_value;
        *history_cell = none_value;
    }
    if (done) return;
    done = true;
    routine::register_("_set-buffer-history", set_buffer_history);
    routine::register_("_read-input", read_input);
    routine::register_("_terminate-console", terminate_console);
    routine::register_("_halt-on-interrupt", halt_on_interrupt);
    routine::register_("input-stdin", input_stdin);
    routine::register_("read-stdin", read_stdin);
    routine::register_("_input-ended?", input_ended_q);
}

void install_console_init() {
    static int32_t entry = 0;
    if (!entry) entry = routine::register_("system/console/init", console_init);
    Cell* base = stack::top;
    Cell* spec = stack::push(&none_value);
    const char text[] = "str [string!]";
    lexer::transcode(spec, reinterpret_cast<const uint8_t*>(text), uint32_t(sizeof text - 1), {});
    Cell* body = block::push_only(1);
    Cell* made = routine::build(spec, body, entry, -1, false);
    if (Cell* slot = console_field("init")) *slot = *made;
    stack::top = base;
}

}  // namespace zem::terminal
