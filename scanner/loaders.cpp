/*
 * Checks each token the lexer's automaton delimits and turns it into a cell of the shared value
 * buffer. Scanners handle structure and settle a token's type or fallback kind; loaders check the
 * text again and, when asked to load, append the value; both tables are indexed by token pair.
 * They steer the driver through the state: the position to go on from, the start state of the next
 * token, and the braced-string fields that carry over from one token to the next. Values that need
 * a series are first made on the data stack and then moved by emit. With loading off, most checks
 * still run, so a bad literal raises the same syntax error.
 */
#include "scanner/loaders.hpp"
#include "scanner/loaders_date.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/datatype.hpp"
#include "datatypes/float.hpp"
#include "datatypes/map.hpp"
#include "datatypes/money.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_like.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/float_text.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/unicode.hpp"

namespace zem::lexer {

namespace {

// Longest numeric text accepted, and the size of the stack buffers it is copied into. float_syntax
// refuses anything longer, so the copy loops that follow it need no bound of their own.
constexpr int32_t FLOAT_TEXT_MAX = 312;

// --- helpers ------------------------------------------------------------------------------------

bool has_callback(const State& s) { return type_of(s.callback) != TYPE_NONE; }

bool digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Answers -1 for a byte that is no hexadecimal digit, so callers test the sign instead of checking
// the byte first.
int32_t hex_value(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return -1;
}

uint8_t lower(uint8_t b) { return b >= 'A' && b <= 'Z' ? uint8_t(b + 32) : b; }

// ASCII letters compare without regard to case. The lengths are compared first, so name is not
// read past its end and a mere prefix does not match.
bool same_text(const uint8_t* a, size_t n, const char* name) {
    if (std::strlen(name) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(uint8_t(name[i]))) return false;
    return true;
}

// The value made on the data stack goes to the value buffer.
void emit(State& s, Cell* made) {
    // The cell is copied out before its slot is given back. Setting the top to made drops that
    // slot and whatever was pushed above it, such as the second string load_plain makes.
    const Cell v = *made;
    stack::top = made;
    append_value(s, v);
}

// The characters of [from, to): UTF-8, and ^ escapes when escapes is set. A bad sequence or
// escape raises invalid `kind` for the text from error_start. Answers the widest hexadecimal
// escape seen (digits).
int32_t decode_text(State& s, const uint8_t* error_start, const uint8_t* from, const uint8_t* to,
                    bool escapes, int32_t kind, std::u32string* out) {
    int32_t widest = 0;
    for (const uint8_t* p = from; p < to;) {
        int32_t cp;
        if (escapes && *p == '^') {
            // char_escape starts after the ^ and leaves cp at -1 for a bad or unfinished escape. A
            // ^ at the very end is refused by the next line, before p[1] is read.
            const uint8_t* q = char_escape(p + 1, to, &cp);
            if (cp < 0) throw_error(s, error_start, to, kind);
            if (p[1] == '(') {
                // Takes the ^ and both parentheses off the length: ^(1F600) spans 8 bytes, so 5
                // digits. Named escapes such as ^(tab) hold a letter that is no hexadecimal digit
                // and do not count.
                const int32_t digits = int32_t(q - p) - 3;
                bool hex = true;
                for (const uint8_t* d = p + 2; d < q - 1; ++d) hex = hex && hex_value(*d) >= 0;
                if (hex && digits > widest) widest = digits;
            }
            p = q;
        } else if (*p < 0x80) {
            cp = *p++;
        } else {
            p = unicode::fast_decode_utf8_char(p, to, &cp);
            if (cp < 0) throw_error(s, error_start, to, kind);
        }
        // Without an output string the walk is a pure check: the same errors are raised and
        // nothing is stored.
        if (out) out->push_back(char32_t(cp));
    }
    return widest;
}

// A new string of the type holding the code points, in the given unit (widened when a code
// point needs it), pushed on the data stack.
Cell* push_text(const std::u32string& cps, uint32_t unit, uint32_t type) {
    // The unit is the bytes per code point: 1, 2 or 4. It can only grow here, so a caller may pass
    // a guess that is too small; one code point above 0xFFFF makes the whole string 4 bytes wide.
    for (char32_t c : cps) {
        if (c > 0xFFFF) unit = 4;
        else if (c > 0xFF && unit < 2) unit = 2;
    }
    Cell* v = string::make_at_unit(stack::push_reserve(), uint32_t(cps.size()), unit);
    // Fetched after the allocation, since the buffer is reached through the new cell.
    SeriesBuffer* b = buffer_of(v->w2);
    uint8_t* p = at(b->head);
    for (char32_t c : cps) {
        if (unit == 1) {
            *p = uint8_t(c);
        } else if (unit == 2) {
            const uint16_t u = uint16_t(c);
            std::memcpy(p, &u, 2);
        } else {
            const uint32_t u = uint32_t(c);
            std::memcpy(p, &u, 4);
        }
        p += unit;
    }
    // The tail is a byte offset, not a character count: three code points at unit 2 end 6 bytes
    // after the head.
    b->tail = b->head + uint32_t(cps.size()) * unit;
    // Replaces the whole header word, so the cell takes the wanted string-like type and holds no
    // flags from its making.
    v->header = type;
    return v;
}

// The unit the token's flags ask for.
uint32_t flag_unit(uint32_t flags) {
    // The four-byte flag is tested first because a token can hold both kinds of sequence, and the
    // widest one decides.
    if (flags & FLAG_UTF8_4) return 4;
    if (flags & FLAG_UTF8_2_3) return 2;
    return 1;
}

// A string-like value from [from, to) (escapes decoded when the flags hold a ^), of the fallback
// kind; errors name that kind and start at error_start.
void make_string(State& s, const uint8_t* error_start, const uint8_t* from, const uint8_t* to,
                 uint32_t flags, bool load) {
    // A scanner or loader that shares this code sets s.fallback beforehand (load_file sets file!);
    // otherwise the result is a string.
    const int32_t kind = s.fallback > 0 ? s.fallback : int32_t(TYPE_STRING);
    const bool escapes = (flags & FLAG_CARET) != 0;
    std::u32string cps;
    // Decoding runs even when nothing is loaded, so that bad escapes and bad UTF-8 are still
    // reported.
    const int32_t widest = decode_text(s, error_start, from, to, escapes, kind, load ? &cps : nullptr);
    if (!load) return;
    // The digits written count, not the value: ^(0041) has four digits and gives unit 2, though
    // its code point 0x41 would fit in one byte. Five or six digits give unit 4.
    uint32_t unit = flag_unit(flags);
    if (unit < 4 && widest > 4) unit = 4;
    else if (unit < 2 && widest > 2) unit = 2;
    emit(s, push_text(cps, unit, uint32_t(kind)));
}

// Refuses a literal whose datatype does not exist yet.
[[noreturn]] void refuse(State& s, const uint8_t* start, const uint8_t* end) {
    throw_error(s, start, end, s.type > 0 ? s.type : int32_t(KIND_BAD_CHAR));
}

// Relies on the word datatypes having consecutive ids from TYPE_WORD to TYPE_ISSUE.
bool word_kind(int32_t kind) { return kind >= TYPE_WORD && kind <= TYPE_ISSUE; }

// --- structure tokens ---------------------------------------------------------------------------

void scan_end(State& s, const uint8_t*, const uint8_t*, uint32_t, bool) { s.pos = s.input_end; }

// Picks the datatype to name and the place where the bad text starts, moves the position past the
// fault, then raises the error. The position has to be set first because throw_error does not
// return here.
void scan_invalid(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    int32_t kind = final_types[s.last_state];
    if (!kind) kind = KIND_BAD_CHAR;
    const uint8_t* from = start;
    const int32_t open = open_type(s);
    // Inside a braced string the fault belongs to the whole string, so the text shown starts at
    // the outermost brace.
    if (s.brace_nesting > 0) {
        from = s.brace_start;
    } else if (s.start_state == STATE_PATH && open >= TYPE_PATH && open <= TYPE_GET_PATH) {
        // An element that cannot be read makes the whole path invalid.
        kind = open;
        from = open_start(s);
    } else if ((kind >= TYPE_PATH && kind <= TYPE_GET_PATH) || kind == TYPE_BLOCK || kind == TYPE_PAREN) {
        from = open_start(s);
    }
    // Scanning may go on after this token (a callback absorbing the error): past the refused
    // character, unless it is whitespace the next token skips anyway.
    s.pos = end;
    // An invalid lead byte must still move the scan on by at least one byte, and a sequence cut
    // off by the end of the input must not move it past that end.
    if (end < s.input_end && class_of(*end) > 1)
        s.pos = std::min(s.input_end, end + std::max(1, unicode::utf8_seq_length(*end)));
    throw_error(s, from, end, kind);
}

// A ( may start a paren or a point literal. For a point no marker is opened: the start state is
// switched, so the next token is the list of coordinates, which load_point reads and then resets.
// Anything else opens a block or paren.
void scan_open(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    s.pos = end + 1;
    if (*end == '(' && point_ahead(end + 1, s.input_end)) {
        s.saved_lines = s.lines_crossed;
        s.type = 0;
        s.start_state = STATE_POINT;
        return;
    }
    open_series(s, *end == '[' ? TYPE_BLOCK : TYPE_PAREN, end, end + 1);
}

// Moves past the closer unless a callback moved the position meanwhile.
template <class F>
void past(State& s, const uint8_t* closer, F&& f) {
    // Comparing with the position from before the call tells whether a callback run inside f chose
    // another place to go on from; that choice is kept.
    const uint8_t* before = s.pos;
    f();
    if (s.pos == before) s.pos = closer + 1;
}

// Closes both blocks and maps, since a map ends with ] too. The marker's type and opening text are
// read before close_series ends the series, because they are needed afterwards to tell a map from
// a block and to place its error.
void scan_close_block(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    const int32_t opened = open_type(s);
    const uint8_t* opening = open_start(s);
    int32_t made = 0;
    bool thrown = false;
    past(s, end, [&] {
        // A refused ] is dropped and the scan goes on after it.
        thrown = catch_region(THROW_SCANNER_STOP, [&] {
                     made = close_series(s, start, end + 1, TYPE_BLOCK, false);
                 }) != 0;
    });
    // Clearing the thrown code marks the stop as handled here, so nothing is made and the driver
    // goes on after the ].
    if (thrown) {
        runtime::thrown = 0;
        return;
    }
    if (made && opened == TYPE_MAP) {
        s.type = TYPE_MAP;
        if (s.load) {
            // The block just built becomes the map: an even count of values, every key valid.
            Cell built = values[s.tail - 1];
            // A map needs key and value pairs: three values are refused for the odd count, and
            // with an even count the cells at 0, 2, 4 and so on must be of a type that can be a
            // key.
            const int32_t n = block::zs_length_q(&built);
            bool valid = (n & 1) == 0;
            for (int32_t i = 0; valid && i < n; i += 2)
                valid = map::valid_key_type(type_of(block::zs_head(&built)[i]));
            if (!valid) {
                // The block is taken off the tail before raising, so it is not left among the
                // values if the scan goes on after the error.
                s.tail--;
                throw_error(s, opening, end + 1, TYPE_MAP);
            }
            // The conversion works on a copy on the data stack. The result goes back over the
            // block's cell by index, so the tail does not change, and the stack slot is then
            // released.
            Cell* cell = stack::push(&built);
            map::make_at(cell, true, n);
            values[s.tail - 1] = *cell;
            stack::top = cell;
        }
    }
}

// Differs from the closing of a block in what happens to a refused closer: the stop is caught just
// long enough to move past the ) and is then passed on to the caller.
void scan_close_paren(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    bool thrown = false;
    past(s, end, [&] {
        thrown = catch_region(THROW_SCANNER_STOP, [&] {
                     close_series(s, start, end + 1, TYPE_PAREN, false);
                 }) != 0;
    });
    if (thrown) re_throw();  // past the ) first, so that the scan can go on after it
}

// Only the outermost { records the start, resets the flags and reports an open event. Inner braces
// just raise the nesting: {a{b}c} goes 1, 2, 1, 0, and the string is made when it reaches 0.
void scan_brace_open(State& s, const uint8_t*, const uint8_t* end, uint32_t flags, bool) {
    if (s.brace_nesting == 0) {
        s.brace_start = end;
        s.brace_flags = s.lines_crossed > 0 ? uint32_t(FLAG_BRACE_LINE) : 0u;
        if (has_callback(s)) callback(s, EVENT_OPEN, TYPE_STRING, nullptr, end, end + 1);
    }
    s.brace_nesting++;
    s.brace_flags |= flags;
    // Makes the next token start inside the string, so its text is read as string content and not
    // as values.
    s.start_state = STATE_BRACED;
    s.pos = end + 1;
}

// Checks the text between the quotes without storing it; load_string decodes it again when the
// value is wanted.
void scan_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool) {
    decode_text(s, start, start + 1, end, (flags & FLAG_CARET) != 0, TYPE_STRING, nullptr);
    s.pos = end + 1;
}

// Ends one level of braces. An inner closer only collects the flags of its piece; the outermost
// one decodes everything between the outer braces in one go, using the flags gathered from all
// pieces.
void scan_brace_close(State& s, const uint8_t*, const uint8_t* end, uint32_t flags, bool) {
    s.brace_nesting--;
    s.brace_flags |= flags;
    if (s.brace_nesting > 0) {
        // An inner closer at the end of the input means that the outer brace can no longer be
        // closed.
        if (end + 1 >= s.input_end) throw_error(s, s.brace_start, end + 1, TYPE_STRING);
        s.pos = end + 1;
        return;
    }
    // Start and flags are saved in locals because the state is reset before any callback or
    // decoding error, so the next token does not begin in the middle of a string.
    const uint8_t* from = s.brace_start;
    const uint32_t all = s.brace_flags;
    s.brace_start = nullptr;
    s.brace_flags = 0;
    s.start_state = 0;
    s.pos = end + 1;
    // The string starts a line when its { did.
    s.lines_crossed = (all & FLAG_BRACE_LINE) ? 1 : 0;
    const bool traced = has_callback(s);
    if (traced) callback(s, EVENT_CLOSE, TYPE_STRING, nullptr, from, end + 1);
    if (s.load) {
        // A callback that refuses the scan event ends the work here, before a value is made.
        if (traced && !callback(s, EVENT_SCAN, TYPE_STRING, nullptr, from, end + 1)) return;
        const uint32_t before = s.tail;
        make_string(s, from, from + 1, end, all, true);
        if (traced) {
            // The callback gets a copy, as a pointer into the value buffer would not survive a
            // growth. If it refuses the load event, putting the tail back drops the string.
            const Cell made = values[s.tail - 1];
            if (!callback(s, EVENT_LOAD, TYPE_STRING, &made, from, end + 1)) s.tail = before;
        }
    } else {
        // With loading off, the text is checked before the scan event, so a bad escape raises its
        // error first.
        decode_text(s, from, from + 1, end, (all & FLAG_CARET) != 0, TYPE_STRING, nullptr);
        if (traced) callback(s, EVENT_SCAN, TYPE_STRING, nullptr, from, end + 1);
    }
    s.type = TYPE_STRING;
}

void scan_map_open(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    // Only the # is checked here. The marker is opened with the map type, which scan_close_block
    // reads when the ] arrives.
    if (*start != '#') throw_error(s, start, end + 1, TYPE_MAP);
    s.pos = end + 1;
    open_series(s, TYPE_MAP, start, end + 1);
}

void load_word(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

// Runs at the first separator of a path: opens the path series, loads the head as its first
// element and switches the start state so that the next tokens are read as further elements. A
// leading ' or : decides the kind of the path and is not part of the head: 'a/b is a lit-path
// whose first element is the word a.
void scan_path(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    const int32_t kind = *start == '\'' ? TYPE_LIT_PATH : *start == ':' ? TYPE_GET_PATH : TYPE_PATH;
    // A separator must be followed by an element.
    if (end + 1 >= s.input_end) throw_error(s, start, end + 1, TYPE_PATH);
    open_series(s, kind, start, end + 1);
    // load_word takes the fallback before the token's type, so the head becomes a plain word
    // whatever kind the path has.
    s.fallback = TYPE_WORD;
    if (load) {
        const uint8_t* head = kind == TYPE_PATH ? start : start + 1;
        const bool traced = has_callback(s);
        if (!traced || callback(s, EVENT_SCAN, TYPE_WORD, nullptr, head, end)) {
            const uint32_t before = s.tail;
            load_word(s, head, end, flags & ~FLAG_COLON, true);
            if (traced) {
                const Cell made = values[s.tail - 1];
                // As with strings, a refused load event drops the element by restoring the tail;
                // the path itself stays open.
                if (!callback(s, EVENT_LOAD, TYPE_WORD, &made, head, end)) s.tail = before;
            }
        }
    }
    s.start_state = STATE_PATH;
    s.pos = end + 1;
}

// Reads the name between the two opening bytes and the closer, without regard to case. The four
// fixed names are tried first, then the datatype names in order of id, so the lowest matching id
// wins.
void scan_construct(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* name = start + 2;
    const size_t n = size_t(end - name);
    Cell v{TYPE_NONE, 0, 0, 0};
    if (same_text(name, n, "true")) v = Cell{TYPE_LOGIC, 1, 0, 0};
    else if (same_text(name, n, "false")) v = Cell{TYPE_LOGIC, 0, 0, 0};
    else if (same_text(name, n, "none")) v = Cell{TYPE_NONE, 0, 0, 0};
    else if (same_text(name, n, "unset")) v = Cell{TYPE_UNSET, 0, 0, 0};
    else {
        // The first datatype whose name is the text, with or without its final character.
        uint32_t found = 0;
        for (uint32_t id = 1; id <= datatype::top_id && !found; ++id) {
            const char* type_name = datatype::names[id].name;
            if (!type_name) continue;
            const size_t length = std::strlen(type_name);
            // Filters by length before comparing: a text of 7 characters can match names of 7 or 8
            // characters. Ids without a name were skipped just above.
            if (length < n || length > n + 1) continue;
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) same = lower(name[i]) == lower(uint8_t(type_name[i]));
            if (same) found = id;
        }
        if (!found) throw_error(s, start, end + 1, KIND_MALCONSTRUCT);
        v = Cell{TYPE_DATATYPE, found, 0, 0};
    }
    // The type is set even when nothing is loaded, since it is the answer a scan gives.
    s.type = int32_t(type_of(v));
    if (load) append_value(s, v);
    s.pos = end + 1;
}

void scan_comment(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    // Untyped tokens are reported by minus their 1-based pair number: PAIR_COMMENT is 11, so the
    // callback gets -12. The result is ignored.
    if (has_callback(s)) callback(s, EVENT_SCAN, -(PAIR_COMMENT + 1), nullptr, start, end);
    s.pos = end;  // the line feed ends the comment and counts as the next token's line break
}

// A comma is accepted in an open paren, or in one that an earlier comma has already turned into a
// point; anywhere else it is an error.
void scan_comma(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    const int32_t open = open_type(s);
    if (open != TYPE_PAREN && open != TYPE_POINT2D) throw_error(s, start, end + 1, TYPE_POINT2D);
    // The marker's type word counts the commas above its type.
    Cell& marker = values[s.open - 1];
    // The first comma changes the paren's marker to a point marker with a count of 1 in the upper
    // 16 bits, and each later one adds 1 there: after (a, b, the count is 2.
    marker.w2 = open == TYPE_PAREN ? TYPE_POINT2D | (1u << 16) : marker.w2 + (1u << 16);
    s.pos = end + 1;
}

// --- strings ------------------------------------------------------------------------------------

void load_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    make_string(s, start, start + 1, end, flags, load);
    s.pos = end + 1;
}

// The token runs from the first % to just after the last one, with the text between { and }. In
// %%{a}%% the body starts at index 3 and the closing brace is at index 4. A ^ is ordinary text
// here.
void load_raw_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    size_t leading = 0;
    while (start + leading < end && start[leading] == '%') ++leading;
    size_t trailing = 0;
    while (end - trailing > start && end[-1 - int64_t(trailing)] == '%') ++trailing;
    const uint8_t* body = start + leading + 1;
    const uint8_t* close = end - trailing - 1;
    const uint8_t* after = end;
    // More % signs after the } than before the { cannot be a valid closer; fewer mean that this }
    // belongs to the text.
    if (leading < trailing) throw_error(s, start, end, TYPE_STRING);
    if (leading > trailing) {
        // The automaton stopped at a closer with fewer % signs: the real one lies further on.
        const uint8_t* found = nullptr;
        // The loop bound keeps the bytes after p readable while the % signs are counted. In
        // %%{a}%b}%% the first } is followed by one sign, so the search goes on to the second.
        for (const uint8_t* p = close + 1; p + leading < s.input_end && !found; ++p) {
            if (*p != '}') continue;
            size_t k = 0;
            while (k < leading && p[1 + k] == '%') ++k;
            if (k == leading) found = p;
        }
        if (!found) throw_error(s, start, s.input_end, TYPE_STRING);
        close = found;
        after = found + 1 + leading;
        // The stretch beyond the token's end was not part of what the automaton read, so its line
        // feeds are added here to keep the line number right.
        for (const uint8_t* p = end; p < after; ++p) s.line += *p == '\n';
    }
    std::u32string cps;
    decode_text(s, start, body, close, false, TYPE_STRING, load ? &cps : nullptr);
    if (load) {
        // The flags are gathered again from the body, because the closer may have moved past the
        // bytes the token's own flags cover.
        uint32_t flags = 0;
        for (const uint8_t* p = body; p < close; ++p) flags |= char_classes[*p];
        emit(s, push_text(cps, flag_unit(flags), TYPE_STRING));
    } else if (has_callback(s)) {
        // With loading off, the callback gets an open and a close event, as for a braced string;
        // the position is then set past the real closer.
        callback(s, EVENT_OPEN, TYPE_STRING, nullptr, start, body);
        callback(s, EVENT_CLOSE, TYPE_STRING, nullptr, start, after);
    }
    s.pos = after;
}

void load_char(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    // end is at the closing quote, so at least three bytes must come before it, and an empty
    // character is refused.
    if (end - start < 3 || start[0] != '#' || start[1] != '"' || start[2] == '"')
        throw_error(s, start, end + 1, TYPE_CHAR);
    const uint8_t* p = start + 2;
    int32_t cp;
    const uint8_t* q = *p == '^' ? char_escape(p + 1, end, &cp) : unicode::fast_decode_utf8_char(p, end, &cp);
    // Decoding must stop exactly at the closing quote, which refuses a literal holding more than
    // one character.
    if (cp < 0 || cp > 0x10FFFF || q != end) throw_error(s, start, end + 1, TYPE_CHAR);
    if (load) append_value(s, Cell{TYPE_CHAR, 0, uint32_t(cp), 0});
    s.pos = end + 1;
}

// --- file!, url!, email!, ref!, tag! -------------------------------------------------------------

// A string-like value of the kind from [from, to), ^ left as it is; a text holding a % is
// percent-decoded when decode is set (a URL keeps the escapes of its delimiters and of "%").
void load_plain(State& s, const uint8_t* error_start, const uint8_t* error_end, const uint8_t* from,
                const uint8_t* to, uint32_t kind, bool decode, bool load) {
    std::u32string cps;
    decode_text(s, error_start, from, to, false, int32_t(kind), load ? &cps : nullptr);
    if (!load) return;
    // Starts from the narrowest unit and leaves it to push_text to widen it for the code points it
    // finds.
    Cell* v = push_text(cps, 1, kind);
    if (decode && std::memchr(from, '%', size_t(to - from))) {
        // The decoded text goes into a second string of the source's length, because an escape
        // such as %20 becomes shorter. It then replaces the first cell, whose header is set again
        // to the wanted kind; emit drops both slots.
        Cell* out = string::make_at(stack::push_reserve(), uint32_t(cps.size()));
        url::decode_percent(v, out, kind == TYPE_URL);
        *v = *out;
        v->header = kind;
    }
    emit(s, v);
}

// A quoted name uses ^ escapes and ends after its closing quote; a bare name uses percent escapes
// and leaves the delimiter at end for the next token.
void load_file(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    s.fallback = TYPE_FILE;
    if (end - start >= 2 && start[1] == '"') {
        // A quoted name ends at its closing quote; its ^ escapes are decoded.
        if (end - start < 2 || end >= s.input_end || *end != '"') throw_error(s, start, end + 1, TYPE_FILE);
        make_string(s, start, start + 2, end, flags, load);
        s.pos = end + 1;
        return;
    }
    load_plain(s, start, end, start + 1, end, TYPE_FILE, true, load);
    s.pos = end;
}

void load_url(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    // A leading : or ' makes the text a malformed get-word or lit-word, and the error names that
    // type instead of a URL.
    if (*start == ':') throw_error(s, start, end, TYPE_GET_WORD);
    if (*start == '\'') throw_error(s, start, end, TYPE_LIT_WORD);
    load_plain(s, start, end, start, end, TYPE_URL, true, load);
    s.pos = end;
}

void load_email(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    load_plain(s, start, end, start, end, TYPE_EMAIL, false, load);
    s.pos = end;
}

void load_ref(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    load_plain(s, start, end, start + 1, end, TYPE_REF, false, load);
    s.pos = end;
}

void load_tag(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    // Both angle brackets must be present. They are left out of the value but included in the text
    // an error shows.
    if (*start != '<' || end >= s.input_end || *end != '>') throw_error(s, start, end + 1, TYPE_TAG);
    load_plain(s, start, end + 1, start + 1, end, TYPE_TAG, false, load);
    s.pos = end + 1;
}

// --- words --------------------------------------------------------------------------------------

void scan_word_kind(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool) {
    // Set before the checks because they can raise an error, and because end is replaced by the
    // one find_unicode_space answers.
    s.pos = end;
    end = find_unicode_space(s, start, end, TYPE_WORD);
    int32_t kind = TYPE_WORD;
    // The place of the colon decides the kind: :a is a get-word and a: a set-word. Outside a path,
    // a colon on both sides or in the middle, as in a:b, is an error.
    if ((flags & FLAG_COLON) && std::memchr(start, ':', size_t(end - start))) {
        const bool starts = *start == ':';
        const bool ends = end[-1] == ':';
        if (starts && !ends) {
            kind = TYPE_GET_WORD;
        } else if (!starts && ends) {
            kind = TYPE_SET_WORD;
        } else if (s.start_state == STATE_PATH && end < s.input_end && *end == ':') {
            // A path element closing a set-path stays a word when the path ends after the :.
            const uint8_t* after = end + 1;
            if (after < s.input_end && !path_end_classes[class_of(*after)])
                throw_error(s, start, end, TYPE_WORD);
        } else {
            throw_error(s, start, end, TYPE_WORD);
        }
    }
    if (*start == '\'') {
        // A word cannot be both quoted and set, so 'a: is refused.
        if (kind == TYPE_SET_WORD) throw_error(s, start, end, TYPE_LIT_WORD);
        kind = TYPE_LIT_WORD;
    }
    // load_word takes its kind from here when no fallback is set.
    s.type = kind;
}

// Makes a word of the fallback kind, or else of the type the scanner found. The mark is cut off
// first, so that :a, 'a and a: all get the spelling a; the whole token is kept for error messages.
void load_word(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const int32_t kind = s.fallback > 0 ? s.fallback : s.type;
    const uint8_t* a = start;
    const uint8_t* b = end;
    switch (kind) {
        case TYPE_REFINEMENT:
        case TYPE_ISSUE:
        case TYPE_GET_WORD:
        case TYPE_LIT_WORD:
            ++a;
            break;
        case TYPE_SET_WORD:
            --b;
            break;
        default:
            break;
    }
    // Refuses a token that is nothing but its mark. A kind that is no word type is reported as a
    // bad word.
    if (a >= b || !word_kind(kind)) throw_error(s, start, end, word_kind(kind) ? kind : int32_t(TYPE_WORD));
    // The spelling is checked as UTF-8 even when nothing is loaded, since the symbol is interned
    // only on loading.
    for (const uint8_t* p = a; p < b;) {
        int32_t cp;
        p = unicode::fast_decode_utf8_char(p, b, &cp);
        if (cp < 0) throw_error(s, start, end, kind);
    }
    if (load) {
        const int32_t symbol = symbol::intern_utf8(reinterpret_cast<const char*>(a), uint32_t(b - a));
        Cell* w = word::push_global(symbol);
        // The word is pushed first and then given its real kind by replacing its header.
        w->header = uint32_t(kind);
        emit(s, w);
    }
    s.pos = end;
}

// A lone / is a word, and two-byte tokens depend on the other byte: '/ is a lit-word, :/ a
// get-word, /: a set-word and /a a refinement. Anything longer must start with /.
void load_refinement(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    const int64_t n = end - start;
    int32_t kind = TYPE_REFINEMENT;
    if (n == 1) {
        kind = TYPE_WORD;
    } else if (n == 2) {
        kind = start[0] == '\'' ? TYPE_LIT_WORD
               : start[0] == ':' ? TYPE_GET_WORD
               : end[-1] == ':'  ? TYPE_SET_WORD
                                 : TYPE_REFINEMENT;
    } else if (*start != '/') {
        throw_error(s, start, end, TYPE_REFINEMENT);
    }
    if (load) {
        // Passes the decision to load_word, which cuts the mark off according to this kind.
        s.fallback = kind;
        load_word(s, start, end, flags, true);
    } else {
        s.type = kind;
        s.pos = end;
    }
}

void scan_issue(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
    if (end - start < 2 || *start != '#') throw_error(s, start, end, TYPE_ISSUE);
    if (!datatype::registered(TYPE_ISSUE)) refuse(s, start, end);
    // The loader of this pair is load_word, which uses the fallback to drop the # and make an
    // issue.
    s.fallback = TYPE_ISSUE;
    s.pos = end;
}

// --- numbers ------------------------------------------------------------------------------------

void load_float(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    // Has to come before the copy: it also limits the length, so the text fits the buffer.
    // Apostrophes are dropped in copying, so 1'000.5 is converted as 1000.5.
    if (!float_syntax(start, end)) throw_error(s, start, end, TYPE_FLOAT);
    char text[FLOAT_TEXT_MAX];
    size_t n = 0;
    for (const uint8_t* p = start; p < end; ++p)
        if (*p != '\'') text[n++] = char(*p);
    const float_::FromText r = float_::from_text(text, text + n, 0);
    if (r.unparsed) throw_error(s, start, end, TYPE_FLOAT);
    if (load) {
        Cell v{TYPE_FLOAT, 0, 0, 0};
        float_::set_double(&v, r.value);
        append_value(s, v);
    }
    s.pos = end;
}

// Reads a decimal integer with apostrophes between digits. What does not fit 32 bits is not an
// error: it is handed to load_float and becomes a float.
void load_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    const uint8_t* p = start;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int64_t value = 0;
    int32_t digits = 0;
    bool overflow = false;
    for (const uint8_t* q = p; q < end; ++q) {
        if (*q == '\'') {
            if (q + 1 < end && q[1] == '\'') throw_error(s, start, end, TYPE_INTEGER);
            continue;
        }
        if (!digit(*q)) throw_error(s, start, end, TYPE_INTEGER);
        ++digits;
        // Adding up stops at the first value above INT32_MAX, so the 64-bit value cannot overflow
        // however long the text is. The remaining bytes are still checked and counted.
        if (!overflow) {
            value = value * 10 + (*q - '0');
            overflow = value > INT32_MAX;
        }
    }
    if (!digits) throw_error(s, start, end, TYPE_INTEGER);
    int32_t result;
    // Leading zeros count as digits, so an 11-digit text becomes a float whatever its value. The
    // one exception is -2147483648, whose magnitude is above INT32_MAX although the number itself
    // fits.
    if (digits > 10 || overflow) {
        if (end - start != 11 || std::memcmp(start, "-2147483648", 11) != 0) {
            s.type = TYPE_FLOAT;
            load_float(s, start, end, flags, load);
            return;
        }
        result = INT32_MIN;
    } else {
        result = int32_t(negative ? -value : value);
    }
    if (load) append_value(s, Cell{TYPE_INTEGER, 0, uint32_t(result), 0});
    s.pos = end;
}

// Reads hexadecimal digits ended by an h. The value is stored as raw 32 bits, so FFFFFFFFh gives
// the integer -1.
void load_hex_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* h = end - 1;  // the h
    const int64_t n = h - start;
    if (n <= 1 && !digit(*start)) throw_error(s, start, end, TYPE_WORD);
    // At most eight digits of four bits each fill the 32-bit value exactly, so the loop below
    // cannot overflow.
    if (n < 2 || n > 8 || *start == '+' || *start == '-' || std::memchr(start, '\'', size_t(end - start)))
        throw_error(s, start, end, TYPE_INTEGER);
    uint32_t value = 0;
    for (const uint8_t* p = start; p < h; ++p) {
        const int32_t d = hex_value(*p);
        if (d < 0) throw_error(s, start, end, TYPE_INTEGER);
        value = value << 4 | uint32_t(d);
    }
    if (load) append_value(s, Cell{TYPE_INTEGER, 0, value, 0});
    s.pos = end;
}

void load_float_special(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* p = start;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // After an optional sign, exactly six bytes must remain, as in 1.#INF or 1.#NaN. The sign
    // matters for infinity and is ignored for NaN.
    if (end - p != 6 || p[0] != '1' || p[1] != '.' || p[2] != '#') throw_error(s, start, end, TYPE_FLOAT);
    double v;
    if (same_text(p + 3, 3, "nan"))
        v = float_::QUIET_NAN;
    else if (same_text(p + 3, 3, "inf"))
        v = negative ? float_::NEG_INF : float_::INF;
    else
        throw_error(s, start, end, TYPE_FLOAT);
    if (load) {
        Cell c{TYPE_FLOAT, 0, 0, 0};
        float_::set_double(&c, v);
        append_value(s, c);
    }
    s.pos = end;
}

// --- pairs, points, tuples, percents, money ----------------------------------------------------

// A signed decimal integer with single apostrophes between digits, within the 32-bit range;
// false for anything else.
bool read_int32(const uint8_t* p, const uint8_t* end, int32_t* out) {
    // Unlike load_integer, a value out of range is a failure here and not a float, as a pair holds
    // two 32-bit integers.
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !digit(*p)) return false;
    int64_t v = 0;
    for (; p < end; ++p) {
        if (*p == '\'') {
            if (p + 1 >= end || !digit(p[1])) return false;
            continue;
        }
        if (!digit(*p)) return false;
        v = v * 10 + (*p - '0');
        // The limit is one above INT32_MAX so that -2147483648 can pass through; without its minus
        // sign the same number is refused by the last range check. Testing inside the loop also
        // keeps the 64-bit sum from overflowing.
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    *out = int32_t(v);
    return true;
}

void load_pair(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    s.type = TYPE_PAIR;
    const uint8_t* x = start;
    // The sign is skipped and the first x then splits the token: -10x+5 gives -10 and 5.
    if (x < end && (*x == '+' || *x == '-')) ++x;
    while (x < end && *x != 'x' && *x != 'X') ++x;
    int32_t a, b;
    // The order of the tests matters: x + 1 is used only once a separator has been found. An empty
    // side, as in 100x, fails in read_int32.
    if (std::memchr(start, '.', size_t(end - start)) || x >= end || !read_int32(start, x, &a) ||
        !read_int32(x + 1, end, &b))
        throw_error(s, start, end, TYPE_PAIR);
    if (load) append_value(s, Cell{TYPE_PAIR, 0, uint32_t(a), uint32_t(b)});
    s.pos = end;
}

// One coordinate of a point literal, as a double.
double point_component(State& s, const uint8_t* from, const uint8_t* to, bool load) {
    // A # can only belong to the special values 1.#NaN and 1.#INF, which float_syntax would
    // refuse.
    if (std::memchr(from, '#', size_t(to - from))) {
        const uint8_t* p = from;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (to - p != 6 || p[0] != '1' || p[1] != '.' || p[2] != '#') throw_error(s, from, to, TYPE_FLOAT);
        if (same_text(p + 3, 3, "nan")) return float_::QUIET_NAN;
        if (same_text(p + 3, 3, "inf")) return negative ? float_::NEG_INF : float_::INF;
        throw_error(s, from, to, TYPE_FLOAT);
    }
    if (to - from >= FLOAT_TEXT_MAX + 1 || !float_syntax(from, to)) throw_error(s, from, to, TYPE_FLOAT);
    // The syntax has been checked by now; with loading off the caller does not use the number.
    if (!load) return 0;
    char text[FLOAT_TEXT_MAX];
    size_t n = 0;
    for (const uint8_t* p = from; p < to; ++p)
        if (*p != '\'') text[n++] = char(*p);
    const float_::FromText r = float_::from_text(text, text + n, 0);
    if (r.unparsed) throw_error(s, from, to, TYPE_FLOAT);
    return r.value;
}

// The token runs from just after the ( to the ) that ended it.
void load_point(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* error_start = start - 1;  // the text from the (
    const uint8_t* stop = end;
    auto blank = [](uint8_t b) { return b == ' ' || b == '\t'; };
    double c[3] = {0, 0, 0};
    int32_t count = 0;
    const uint8_t* p = start;
    // Reads two or three coordinates parted by commas, with blanks allowed around each. For (1, 2)
    // the first round stops at the comma and steps over it, the second finds the ) and leaves with
    // a count of 2. A third coordinate must be the last, so c cannot overflow.
    for (;;) {
        const int32_t kind = count == 2 ? TYPE_POINT3D : TYPE_POINT2D;
        while (p < stop && blank(*p)) ++p;
        const uint8_t* q = p;
        while (q < stop && *q != ',' && *q != ')' && !blank(*q)) ++q;
        // Two commas in a row, or a ) straight after a comma, leave nothing to read. With two
        // coordinates already read, the error names the three-coordinate type.
        if (q == p) throw_error(s, error_start, end, kind);
        c[count++] = point_component(s, p, q, load);
        p = q;
        while (p < stop && blank(*p)) ++p;
        const bool closed = p >= stop || *p == ')';
        if (count == 1) {
            // One coordinate alone is not a point, so a comma must follow it.
            if (closed || *p != ',') throw_error(s, error_start, end, TYPE_POINT2D);
        } else if (count == 2) {
            if (closed) break;
            if (*p != ',') throw_error(s, error_start, end, TYPE_POINT2D);
        } else {
            if (!closed) throw_error(s, error_start, end, TYPE_POINT3D);
            break;
        }
        ++p;
    }
    // The loop also ends when the token's text runs out, so the closing ) is confirmed here.
    if (stop >= s.input_end || *stop != ')') throw_error(s, error_start, end, count == 3 ? TYPE_POINT3D : TYPE_POINT2D);
    s.type = count == 3 ? TYPE_POINT3D : TYPE_POINT2D;
    if (load) {
        Cell v{uint32_t(s.type), 0, 0, 0};
        // Coordinates are parsed as doubles and narrowed to single precision when stored.
        for (int32_t i = 0; i < count; ++i) point::set(&v, i, float(c[i]));
        append_value(s, v);
    }
    // Undoes the start state set by scan_open; otherwise the next token would be read as
    // coordinates again.
    s.start_state = 0;
    s.pos = stop + 1;
}

void load_tuple(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    uint8_t bytes[tuple::MAX_LENGTH] = {};
    int32_t count = 0;
    const uint8_t* p = start;
    for (;;) {
        // Tested before every component, so an empty one, as in 1..2 or after a final point, is
        // refused, and the array is not written past its maximum length.
        if (p >= end || !digit(*p) || count >= tuple::MAX_LENGTH) throw_error(s, start, end, TYPE_TUPLE);
        int32_t v = 0;
        while (p < end && digit(*p)) {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit: 255 passes and 256 is refused, and a long run of digits
            // cannot overflow v.
            if (v > 255) throw_error(s, start, end, TYPE_TUPLE);
        }
        bytes[count++] = uint8_t(v);
        if (p >= end) break;
        if (*p != '.') throw_error(s, start, end, TYPE_TUPLE);
        ++p;
    }
    // Two components, as in 1.2, are not enough for a tuple.
    if (count < 3) throw_error(s, start, end, TYPE_TUPLE);
    if (load) {
        Cell v{TYPE_TUPLE, 0, 0, 0};
        tuple::store(&v, bytes, count);
        append_value(s, v);
    }
    s.pos = end;
}

void load_percent(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    // The token ends at its %.
    if (!float_syntax(start, end)) throw_error(s, start, end + 1, TYPE_FLOAT);
    char text[FLOAT_TEXT_MAX];
    size_t n = 0;
    for (const uint8_t* p = start; p < end; ++p)
        if (*p != '\'') text[n++] = char(*p);
    // Same conversion as in load_float, except for -2 in place of 0 as the last argument. The
    // value is stored as answered, with no further scaling here.
    const float_::FromText r = float_::from_text(text, text + n, -2);
    if (r.unparsed) throw_error(s, start, end + 1, TYPE_FLOAT);
    if (load) {
        Cell v{TYPE_PERCENT, 0, 0, 0};
        float_::set_double(&v, r.value);
        append_value(s, v);
    }
    s.pos = end + 1;
}

// Accepts an optional sign, an optional three-byte currency code, a $ and an amount: -$1.50 or
// USD$10.
void load_money(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* p = start;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    const uint8_t* dollar = static_cast<const uint8_t*>(std::memchr(p, '$', size_t(end - p)));
    if (!dollar || (dollar - p != 0 && dollar - p != 3)) throw_error(s, start, end, TYPE_MONEY);
    const uint8_t* code = dollar - p == 3 ? p : nullptr;
    p = dollar + 1;
    if (p >= end || !digit(*p)) throw_error(s, start, end, TYPE_MONEY);
    // Leading zeros and apostrophes go; one zero stays before a point.
    while (p + 1 < end && (*p == '0' || *p == '\'') && (digit(p[1]) || p[1] == '\'')) ++p;
    // The skipping above stops at an apostrophe that no digit or apostrophe follows, as in $0'.5,
    // which is refused.
    if (*p == '\'') throw_error(s, start, end, TYPE_MONEY);
    const uint8_t* int_start = p;
    int32_t int_digits = 0;
    // Either a point or a comma ends the integer part. Apostrophes are checked but stay in the
    // text given to money::make_at.
    for (; p < end && *p != '.' && *p != ','; ++p) {
        if (*p == '\'') {
            if (p + 1 >= end || !digit(p[1])) throw_error(s, start, end, TYPE_MONEY);
            continue;
        }
        if (!digit(*p)) throw_error(s, start, end, TYPE_MONEY);
        ++int_digits;
    }
    // Null means that there is no fraction, which is allowed; a separator with nothing after it,
    // as in $1., is refused below.
    const uint8_t* point = p < end ? p : nullptr;
    int32_t fraction_digits = 0;
    if (point) {
        for (const uint8_t* q = point + 1; q < end; ++q) {
            if (!digit(*q)) throw_error(s, start, end, TYPE_MONEY);
            ++fraction_digits;
        }
        if (fraction_digits == 0) throw_error(s, start, end, TYPE_MONEY);
    }
    // Leading zeros are not counted, as int_start lies after them; zeros at the end of the
    // fraction are.
    if (int_digits > money::INTEGER_DIGITS || fraction_digits > money::FRACTION_DIGITS)
        throw_error(s, start, end, TYPE_MONEY);
    if (code) {
        // An unknown currency is refused when validating too.
        if (money::currency_index_of(code) < 0) throw_error(s, start, end, TYPE_MONEY);
    }
    if (load) {
        Cell v{TYPE_MONEY, 0, 0, 0};
        // The conversion can still refuse the amount, so its answer is checked before anything is
        // appended.
        if (!money::make_at(&v, negative, code, int_start, point, end))
            throw_error(s, start, end, TYPE_MONEY);
        append_value(s, v);
    }
    s.pos = end;
}

// --- binaries -----------------------------------------------------------------------------------

// The decoders answer null on success, else the first byte they refuse.
const uint8_t* skip_comment(const uint8_t* p, const uint8_t* end) {
    while (p < end && *p != '\n') ++p;
    return p;
}

// Joins hexadecimal digits in pairs: 1 then F gives 1 << 4 | 15 = 31. Blanks and comments may
// stand anywhere, even between the two digits of a byte.
const uint8_t* decode_16(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out) {
    int32_t high = -1;
    for (; p < end; ++p) {
        const uint8_t b = *p;
        if (b == '\t' || b == '\n' || b == '\r' || b == ' ') continue;
        if (b == ';') {
            p = skip_comment(p, end);
            // A comment that runs to the end must leave the loop here, or the loop's step would
            // move p past the end. Otherwise p is at the line feed, which that step skips.
            if (p >= end) break;
            continue;
        }
        const int32_t d = hex_value(b);
        if (d < 0) return p;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    // A digit left without its partner is a failure, reported as end because no single byte is at
    // fault.
    return high < 0 ? nullptr : end;
}

const uint8_t* decode_2(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out) {
    uint32_t bits = 0, count = 0;
    for (; p < end; ++p) {
        const uint8_t b = *p;
        if (b == '\t' || b == '\n' || b == '\r' || b == ' ') continue;
        if (b == ';') {
            p = skip_comment(p, end);
            if (p >= end) break;
            continue;
        }
        if (b != '0' && b != '1') return p;
        bits = bits << 1 | (b - '0');
        // Eight digits make a byte, first digit highest: 00000101 gives 5. An incomplete group at
        // the end is refused.
        if (++count == 8) {
            out.push_back(uint8_t(bits));
            bits = count = 0;
        }
    }
    return count ? end : nullptr;
}

int32_t base64_value(uint8_t b) {
    if (b >= 'A' && b <= 'Z') return b - 'A';
    if (b >= 'a' && b <= 'z') return b - 'a' + 26;
    if (b >= '0' && b <= '9') return b - '0' + 52;
    if (b == '+') return 62;
    if (b == '/') return 63;
    return -1;
}

// Collects four characters of 6 bits into 24 bits and writes them as three bytes. Padding closes a
// shorter last group.
const uint8_t* decode_64(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out) {
    uint32_t group = 0, count = 0, pads = 0;
    for (; p < end; ++p) {
        const uint8_t b = *p;
        // Skips more than the other two decoders do: backspace (8), form feed (12) and apostrophes
        // as well.
        if (b == 8 || b == '\t' || b == '\n' || b == 12 || b == '\r' || b == ' ' || b == '\'') continue;
        if (b == ';') {
            p = skip_comment(p, end);
            if (p >= end) break;
            continue;
        }
        if (b == '=') {
            // Padding ends the data: after two characters (one byte) or three (two bytes).
            if (pads == 0) {
                if (count < 2) return p;
                // Two characters hold 12 bits, of which the low 4 are dropped: TQ== gives 19 * 64
                // + 16 = 1232, and 1232 >> 4 = 77. Three hold 18 bits: the shift by 10 gives the
                // first byte and the shift by 2 the second.
                out.push_back(uint8_t(group >> (count == 2 ? 4 : 10)));
                if (count == 3) out.push_back(uint8_t(group >> 2));
                // pads = 1 leaves room for a second =, and 2 means that the padding is complete,
                // so another = is refused. Clearing the count keeps the final test from seeing an
                // unfinished group.
                pads = count == 2 ? 1 : 2;
                count = 0;
            } else if (pads == 1) {
                pads = 2;
            } else {
                return p;
            }
            continue;
        }
        const int32_t v = base64_value(b);
        // After padding, only blanks, comments and the allowed = may follow; further data is
        // refused.
        if (v < 0 || pads) return p;
        group = group << 6 | uint32_t(v);
        if (++count == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = count = 0;
        }
    }
    return count ? end : nullptr;
}

// Reads the base before the #, 16 when there is none, and decodes the text between the braces:
// #{1F}, 2#{00000101} and 64#{TQ==} are the three forms.
void load_binary(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    const uint8_t* hash = static_cast<const uint8_t*>(std::memchr(start, '#', size_t(end - start)));
    if (!hash || hash + 1 >= end || hash[1] != '{') throw_error(s, start, end + 1, TYPE_BINARY);
    int32_t base = 16;
    if (hash > start) {
        base = 0;
        // The loop stops once the base is above 64, so a long number cannot overflow; a base other
        // than 2, 16 or 64 is then refused by setting bad.
        for (const uint8_t* p = start; p < hash && base <= 64; ++p) {
            if (!digit(*p)) throw_error(s, start, end + 1, TYPE_BINARY);
            base = base * 10 + (*p - '0');
        }
    }
    std::vector<uint8_t> bytes;
    const uint8_t* body = hash + 2;
    const uint8_t* bad;
    if (base == 16) bad = decode_16(body, end, bytes);
    else if (base == 2) bad = decode_2(body, end, bytes);
    else if (base == 64) bad = decode_64(body, end, bytes);
    else bad = start;
    if (bad) throw_error(s, start, end + 1, TYPE_BINARY);
    if (load) emit(s, binary::load(bytes.data(), uint32_t(bytes.size())));
    s.pos = end + 1;
}

}  // namespace

// --- shared helpers -----------------------------------------------------------------------------

const uint8_t* char_escape(const uint8_t* p, const uint8_t* end, int32_t* cp) {
    *cp = -1;
    // p is the byte after the ^. The code point stays -1 unless the escape is valid, and the
    // answer is the position after the escape, even for most bad ones, so callers must test cp and
    // not the position.
    if (p >= end) return p;
    if (*p == '(') {
        const uint8_t* close = p + 1;
        while (close < end && *close != ')') ++close;
        // Without a closing parenthesis, everything up to the end belongs to the bad escape.
        if (close >= end) return end;
        const uint8_t* text = p + 1;
        const size_t n = size_t(close - text);
        static const struct {
            const char* name;
            int32_t code;
        } named[] = {{"null", 0}, {"back", 8}, {"tab", 9},   {"line", 10},
                     {"page", 12}, {"esc", 27}, {"del", 127}};
        for (const auto& e : named)
            if (same_text(text, n, e.name)) {
                *cp = e.code;
                return close + 1;
            }
        // Six digits at most keep the value within 24 bits; an empty ^() is refused here too.
        if (n < 1 || n > 6) return close + 1;
        int32_t v = 0;
        for (const uint8_t* d = text; d < close; ++d) {
            const int32_t h = hex_value(*d);
            if (h < 0) return close + 1;
            v = v << 4 | h;
        }
        // Six digits can go above the last Unicode code point, and then cp stays -1: ^(20AC) gives
        // 0x20AC, while ^(110000) fails.
        if (v <= 0x10FFFF) *cp = v;
        return close + 1;
    }
    const uint8_t c = *p;
    switch (c) {
        case '"': *cp = '"'; break;
        case '-': *cp = 9; break;
        case '/': *cp = 10; break;
        case '^': *cp = '^'; break;
        case '{': *cp = '{'; break;
        case '}': *cp = '}'; break;
        case '~': *cp = 127; break;
        case '@': *cp = 0; break;
        // Letters give control codes without regard to case, so ^a and ^A are both 1, and the
        // signs from [ to _ give 27 to 31, except ^, handled above. Other characters stand for
        // themselves.
        default:
            if (c >= 'a' && c <= 'z') {
                *cp = c - 'a' + 1;
            } else if (c >= 'A' && c <= '_') {
                *cp = c - 64;
            } else if (c < 0x80) {
                *cp = c;
            } else {
                return unicode::fast_decode_utf8_char(p, end, cp);
            }
    }
    return p + 1;
}

// Walks the text through a small automaton: each row is a state and each column a class of byte.
// For 1.5e3 the states are 0, 1, 5, 3, 6, 8, and the end column of state 8 holds 9, which accepts.
// 1e stops in state 6, whose end column rejects.
bool float_syntax(const uint8_t* start, const uint8_t* end) {
    // Columns: other, sign, digit, e/E, point, apostrophe, end of text; 10 rejects.
    static constexpr uint8_t table[11][7] = {
        {10, 0, 1, 10, 4, 10, 10},   {10, 10, 1, 6, 5, 2, 9},       {10, 10, 1, 10, 10, 10, 9},
        {10, 10, 3, 6, 10, 4, 9},    {10, 10, 3, 10, 10, 10, 9},    {10, 10, 3, 10, 10, 10, 9},
        {10, 7, 8, 10, 10, 10, 10},  {10, 10, 8, 10, 10, 10, 10},   {10, 10, 8, 10, 10, 10, 9},
        {9, 9, 9, 9, 9, 9, 9},       {10, 10, 10, 10, 10, 10, 10},
    };
    if (end - start > FLOAT_TEXT_MAX) return false;
    uint8_t state = 0;
    for (const uint8_t* p = start; p < end; ++p) {
        const uint8_t b = *p;
        const int column = b == '+' || b == '-' ? 1
                           : digit(b)           ? 2
                           : b == 'e' || b == 'E' ? 3
                           : b == '.'           ? 4
                           : b == '\''          ? 5
                                                : 0;
        // State 10 leads back to itself for each class, so a rejected text needs no early exit.
        state = table[state][column];
    }
    return table[state][6] != 10;
}

// Decides between a paren and a point by looking ahead without moving the position: a run of bytes
// marked in point_bytes must lead to a comma. Running into the end of the input also counts, which
// leaves the error to load_point.
bool point_ahead(const uint8_t* p, const uint8_t* end) {
    // The shortest point, 1,2), takes four bytes after the opening parenthesis.
    if (end - p < 4) return false;
    while (p < end && point_bytes[*p]) ++p;
    return p >= end || *p == ',';
}

// Scanners then loaders, by pair; the literals of datatypes still to come are refused.
const Entry scanners[PAIR_COUNT] = {
    scan_end,       scan_invalid,     scan_open,       scan_close_block, scan_open,
    scan_close_paren, scan_brace_open, scan_brace_close, scan_map_open,  scan_path,
    scan_construct, scan_comment,     scan_comma,      scan_string,      scan_word_kind,
    scan_issue,     nullptr,          nullptr,         nullptr,          nullptr,
    nullptr,        nullptr,          nullptr,         nullptr,          nullptr,
    nullptr,        nullptr,          nullptr,         nullptr,          nullptr,
    nullptr,        nullptr,          nullptr,         nullptr,          nullptr,
    nullptr,
};

// Entries must stay in the order of Pair, because a token's pair number is the index. The pairs
// with a null loader are finished by their scanner; strings, words and issues use both tables, the
// scanner setting or checking what the loader then relies on.
const Entry loaders[PAIR_COUNT] = {
    nullptr,          nullptr,           nullptr,         nullptr,         nullptr,
    nullptr,          nullptr,           nullptr,         nullptr,         nullptr,
    nullptr,          nullptr,           nullptr,         load_string,     load_word,
    load_word,        load_integer,      load_refinement, load_char,       load_file,
    load_binary,      load_percent,      load_float,      load_float_special,
    load_tuple,       load_date,         load_pair,
    load_point,       load_time,         load_money,      load_tag,
    load_url, load_email, load_hex_integer, load_raw_string,
    load_ref,
};

}  // namespace zem::lexer
