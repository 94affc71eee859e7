/*
 * Runs a table-driven automaton over UTF-8 input and turns the tokens it finds into cells of one
 * growable buffer, which all states linked through parent share. scan steps the automaton to a
 * final state, then passes the token to the scanner or loader listed for that final state, with
 * user callbacks asked in between. An opening delimiter leaves a marker cell in the buffer, and
 * closing it moves the cells above the marker into a series that takes the marker's place. Errors
 * leave through throw_error, as a stop signal when only scanning and as a syntax error when
 * loading. init must come first, since the buffer is null before it.
 */
#include "scanner/lexer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "datatypes/datatype.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/unicode.hpp"
#include "runtime/words.hpp"
#include "scanner/loaders.hpp"
#include "scanner/transcode.hpp"

namespace zem::lexer {

// Start of the parent chain that collector_mark walks; cells of a state that is not on it go
// unmarked.
State* active = nullptr;
// alloc_slot may move this buffer, so a pointer into it is good only until the next slot is taken;
// keep indexes instead.
Cell* values = nullptr;
uint32_t capacity = 0;
// A block whose entries name the negative types given to callback: type -3 picks the third cell
// from the block's index. While this is not a block, such a type is passed as none.
Cell exit_states{TYPE_NONE, 0, 0, 0};
CallbackRunner run_callback = nullptr;
// When set, throw_error copies the source text around the fault into this cell; null skips that
// step.
Cell* near_text = nullptr;

namespace {

constexpr uint32_t INITIAL_CELLS = 1000;
// Column of the transition table used when the input runs out, which lets the last token reach a
// final state without a terminating byte.
constexpr uint32_t CLASS_END = 39;
constexpr int32_t ERROR_TEXT_BYTES = 30;
constexpr int32_t NEAR_BEFORE = 20;  // characters of the near text that come before the fault
constexpr int32_t NEAR_CHARS = 40;

// Unicode whitespace skipped around words; the last one (U+200C) is listed but not a space.
constexpr int32_t whitespace_list[22] = {
    0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
    0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x180E, 0x200B, 0x200C,
};
constexpr int32_t WHITESPACE_SET = 21;

bool has_callback(const State& s) { return type_of(s.callback) != TYPE_NONE; }

bool path_kind(int32_t type) { return type >= TYPE_PATH && type <= TYPE_GET_PATH; }

// Runs f inside a region that takes the lexer's stop signal; answers whether it was thrown.
template <class F>
bool stopped(F&& f) {
    // A result of 0 means f ran to its end. Otherwise the signal has been taken here, and thrown
    // is cleared so that it no longer counts as pending.
    if (catch_region(THROW_SCANNER_STOP, f) == 0) return false;
    runtime::thrown = 0;
    return true;
}

const Cell* event_word(uint32_t event) {
    switch (event) {
        case EVENT_PRESCAN: return words::_prescan;
        case EVENT_SCAN: return words::_scan;
        case EVENT_LOAD: return words::_load;
        case EVENT_OPEN: return words::_open;
        case EVENT_CLOSE: return words::_close;
        default: return words::_error;
    }
}

// The callback's index of a position: characters for a string! source, bytes otherwise.
int32_t source_index(State& s, const uint8_t* position) {
    if (string_source(s)) return char_index(s, position);
    return int32_t(position - s.input_start);
}

// The error text: from start to the end of the input, a line feed, or 30 bytes, in whole
// characters; a byte that starts no valid character stands for itself.
Cell* push_error_text(State& s, const uint8_t* start) {
    Cell* text = string::make_at(stack::push_reserve(), ERROR_TEXT_BYTES + 2);
    const uint8_t* p = start;
    // The limit is tested before a character is read, not after, so the last one is never cut: a
    // three-byte character starting at offset 29 is taken whole and the text covers 32 bytes.
    while (p < s.input_end && *p != '\n' && p - start < ERROR_TEXT_BYTES) {
        int32_t cp;
        const uint8_t* q = unicode::fast_decode_utf8_char(p, s.input_end, &cp);
        // The decoder may have skipped several bytes of a bad sequence. Stepping on by one byte
        // instead shows each of them as a character of its own.
        if (cp < 0) {
            cp = *p;
            q = p + 1;
        }
        string::append_char(text, uint32_t(cp));
        p = q;
    }
    return text;
}

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }
bool blank(uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

// Builds a one-line excerpt around a fault and leaves it on the data stack. It finds the start of
// the line holding at, backs up at most 20 characters within it, adjusts that point to a word
// boundary, and copies up to 40 characters forward.
Cell* push_near_text(const uint8_t* start, const uint8_t* end, const uint8_t* at) {
    const uint8_t* line = at;
    while (line > start && line[-1] != '\n') --line;
    const uint8_t* from = at;
    // Continuation bytes are stepped over without being counted, so the walk counts characters and
    // stops on a lead byte rather than inside a sequence.
    for (int32_t n = 0; n < NEAR_BEFORE && from > line;)
        if (!continuation(*--from)) ++n;
    // Cut into the line: start at a word rather than inside one.
    if (from > line && !blank(from[-1])) {
        const uint8_t* b = from;
        while (b < at && !blank(*b)) ++b;
        // With no blank between the cut and the fault, the excerpt has to begin inside the word;
        // moving on would lose the text before the fault.
        if (b < at) from = b;
    }
    while (from < at && blank(*from)) ++from;
    Cell* text = string::make_at(stack::push_reserve(), NEAR_CHARS + 2);
    const uint8_t* p = from;
    for (int32_t n = 0; p < end && *p != '\n' && *p != '\r' && *p != 0 && n < NEAR_CHARS; ++n) {
        int32_t cp;
        const uint8_t* q = unicode::fast_decode_utf8_char(p, end, &cp);
        if (cp < 0) {
            cp = *p;
            q = p + 1;
        }
        string::append_char(text, uint32_t(cp));
        p = q;
    }
    return text;
}

namespace {

Cell* push_line(int32_t line) {
    Cell* text = string::make_at(stack::push_reserve(), 16);
    string::append_cstring(text, ("(line " + std::to_string(line) + ")").c_str());
    return text;
}

// The character a `missing` error names for the expected type.
uint32_t missing_char(const State& s, int32_t expected, int32_t kind) {
    // At the end of the input the last byte stands in for the current one. A closer found where
    // KIND_MISSING is raised means its opener is absent: expecting TYPE_PAREN on ')' answers '('.
    // In the other cases the closer is what is missing, and the answer is ')'. Types without a
    // delimiter listed here give 0.
    uint8_t current = 0;
    if (s.pos < s.input_end)
        current = *s.pos;
    else if (s.input_end > s.input_start)
        current = s.input_end[-1];
    const bool here = kind == KIND_MISSING;
    if (expected == TYPE_BLOCK || expected == TYPE_MAP) return here && current == ']' ? '[' : ']';
    if (expected == TYPE_PAREN || expected == TYPE_POINT2D) return here && current == ')' ? '(' : ')';
    return 0;
}

// The datatype an error or a callback names, written into a cell that stays put; until its
// module registers it, the word of its name (which forms and molds the same).
void type_argument(int32_t kind, Cell* into) {
    if (datatype::registered(uint32_t(kind))) {
        *into = Cell{TYPE_DATATYPE, uint32_t(kind), 0, 0};
        return;
    }
    static const struct {
        int32_t type;
        const char* name;
    } later[] = {
        {TYPE_FILE, "file!"},   {TYPE_URL, "url!"},       {TYPE_ISSUE, "issue!"},
        {TYPE_PAIR, "pair!"},   {TYPE_PERCENT, "percent!"}, {TYPE_TUPLE, "tuple!"},
        {TYPE_MAP, "map!"},     {TYPE_TIME, "time!"},     {TYPE_TAG, "tag!"},
        {TYPE_EMAIL, "email!"}, {TYPE_DATE, "date!"},     {TYPE_MONEY, "money!"},
        {TYPE_REF, "ref!"},     {TYPE_POINT2D, "point2D!"}, {TYPE_POINT3D, "point3D!"},
        {TYPE_ERROR, "error!"},
    };
    // Also the name given to a kind that is neither registered nor in the table.
    const char* name = "error!";
    for (const auto& e : later)
        if (e.type == kind) name = e.name;
    *into = Cell{TYPE_NONE, 0, 0, 0};
    word::make_at(symbol::make(name), into);
}

uint32_t marker_type(const Cell& marker) { return marker.w2 & 0xFFFF; }

// The first test keeps a state from looking below its own head, where the shared buffer may hold
// cells of another state.
bool open_marker(const State& s) {
    return s.open > s.head && type_of(values[s.open - 1]) == TYPE_MARKER;
}

}  // namespace

// --- start-up and the collector ---------------------------------------------------------------

void init() {
    // A repeated call keeps the existing buffer and its contents.
    if (!values) {
        capacity = INITIAL_CELLS;
        values = static_cast<Cell*>(runtime::alloc(capacity * sizeof(Cell)));
    }
    transcode_init();
    collector::roots.scanner = collector_mark;
}

void collector_mark() {
    for (State* s = active; s; s = s->parent) {
        // Markers hold counts and offsets, not nodes.
        for (uint32_t i = s->head; i < s->tail; ++i)
            if (type_of(values[i]) != TYPE_MARKER) collector::mark_values(values + i, values + i + 1);
        collector::mark_values(&s->callback, &s->callback + 1);
        collector::mark_values(&s->source, &s->source + 1);
    }
    collector::mark_values(&exit_states, &exit_states + 1);
}

// --- the value buffer ---------------------------------------------------------------------------

uint32_t alloc_slot(State& s) {
    if (s.tail >= capacity) {
        // The buffer moves; every state keeps indexes, so nothing else needs updating.
        capacity *= 2;
        values = static_cast<Cell*>(runtime::realloc(values, capacity * sizeof(Cell)));
    }
    const uint32_t i = s.tail++;
    // The slot is a valid cell from the start, so a collection before the caller fills it finds
    // nothing stale. The new-line flag records that a line was crossed before this token.
    values[i] = Cell{TYPE_UNSET | (s.lines_crossed > 0 ? CELL_NEW_LINE : 0u), 0, 0, 0};
    return i;
}

void append_value(State& s, const Cell& value) {
    const Cell copy = value;  // the value may lie in the buffer alloc_slot moves
    const uint32_t i = alloc_slot(s);
    // The flag describes where the value stands in this source, so the one set by alloc_slot wins
    // over any flag the incoming value carries.
    const uint32_t new_line = values[i].header & CELL_NEW_LINE;
    values[i] = copy;
    values[i].header = (copy.header & ~CELL_NEW_LINE) | new_line;
}

// --- series -------------------------------------------------------------------------------------

int32_t open_type(const State& s) { return open_marker(s) ? int32_t(marker_type(values[s.open - 1])) : 0; }

const uint8_t* open_start(const State& s) {
    if (!open_marker(s)) return s.input_start;
    return s.input_start + values[s.open - 1].w3;
}

// Pushes a marker that links back to the enclosing series. w1 is the distance from the outer open
// index, w2 the type and w3 the byte offset of the opener. From an empty buffer the first marker
// is at 0 with w1 0, and open becomes 1; after one value the next marker is at 2 with w1 1, and
// open becomes 3. Closing that one restores open to 2 - 1 = 1.
void open_series(State& s, int32_t type, const uint8_t* start, const uint8_t* end) {
    if (!start) start = s.pos;
    if (open_type(s) == TYPE_POINT2D) throw_error(s, start, end, TYPE_POINT2D);
    // A refusal leaves the buffer as it was, so no marker exists for a later closer to match.
    if (has_callback(s) && !callback(s, EVENT_OPEN, type, nullptr, start, end ? end : start))
        return;
    const uint32_t m = alloc_slot(s);
    // The flag is kept because build_series carries it from the marker to the finished series.
    values[m].header = TYPE_MARKER | (values[m].header & CELL_NEW_LINE);
    values[m].w1 = m - s.open;
    values[m].w2 = uint32_t(type);
    values[m].w3 = uint32_t(start - s.input_start);
    s.open = s.tail;
    s.start_state = 0;
}

// Ends the innermost open series and answers the type built, or 0 when the callback refuses, which
// leaves the series open. A closing of -1 accepts whatever is open. TYPE_BLOCK also ends an open
// map, and the cells are then built as a block here. TYPE_SET_PATH turns the open path into a
// set-path but is refused for a lit-path or a get-path. With quiet the callback is not asked.
int32_t close_series(State& s, const uint8_t* start, const uint8_t* end, int32_t closing,
                     bool quiet) {
    const bool is_open = open_marker(s);
    const int32_t k = is_open ? int32_t(marker_type(values[s.open - 1])) : 0;
    if (!quiet && has_callback(s)) {
        // The callback is told the kind really open when the closer leaves it undecided or when a
        // block closer ends a map; a mismatched closer is reported as itself.
        const bool takes_open = is_open && (closing == -1 || (closing == TYPE_BLOCK && k == TYPE_MAP));
        const uint8_t* from = is_open ? open_start(s) : start;
        if (!callback(s, EVENT_CLOSE, takes_open ? k : closing, nullptr, from, end)) {
            s.start_state = 0;
            return 0;
        }
    }
    if (!is_open) {
        // missing_char picks the delimiter to name from this field, and throw_error clears it
        // again.
        s.expected = closing;
        throw_error(s, nullptr, end, KIND_MISSING);
    }
    // A paren that a comma made a point container accepts no closer until points exist.
    if (closing == TYPE_PAREN && k == TYPE_POINT2D) throw_error(s, open_start(s), end, TYPE_POINT2D);
    if (closing == -1) {
        closing = k;
    } else if (closing == TYPE_SET_PATH ? (k == TYPE_LIT_PATH || k == TYPE_GET_PATH)
                                        : (closing != k && !(closing == TYPE_BLOCK && k == TYPE_MAP))) {
        s.expected = k;
        throw_error(s, nullptr, end, KIND_MISSING);
    }
    const uint32_t marker = s.open - 1;
    const uint32_t back = values[marker].w1;
    // The target pointer into the buffer stays good because build_series takes no slot.
    build_series(values + marker, s.open, s.tail - s.open, closing, nullptr);
    s.open = marker - back;
    // Lowered only after the series is built: until then the cells lie below tail, where a
    // collection during the allocation still marks them. The marker's slot now holds the series,
    // hence the + 1.
    s.tail = marker + 1;
    s.type = closing;
    const int32_t inner = open_type(s);
    // Back inside a path or a point, the text that follows continues it. In a/(b)/c, closing the
    // paren returns to the path state, so the second slash is read as part of the path rather than
    // as a new token.
    s.start_state = path_kind(inner) || inner == TYPE_POINT2D ? STATE_PATH : 0;
    return closing;
}

// Moves count cells out of the value buffer, either onto the tail of the block in into or, when
// into is null, into a new series written to target. The source cells are copied, not removed; the
// caller lowers tail afterwards.
void build_series(Cell* target, uint32_t first, uint32_t count, int32_t type, Cell* into) {
    const uint32_t bytes = count * uint32_t(sizeof(Cell));
    if (into) {
        // Growing may collect: the cells are still the running state's, so they are marked.
        const Off at_tail = series::reserve_tail(*at<Off>(into->w2), bytes);
        if (count) std::memcpy(at<Cell>(at_tail), values + first, bytes);
        return;
    }
    // An empty series still gets a buffer of one cell, with tail equal to head.
    const Off node = memory::alloc_cells(count ? count : 1);
    SeriesBuffer* b = buffer_of(node);
    if (count) std::memcpy(at<Cell>(b->head), values + first, bytes);
    b->tail = b->head + bytes;
    *target = Cell{(target->header & ~CELL_TYPE_MASK) | uint32_t(type), 0, node, 0};
}

// Unwinds from the innermost series outwards until no marker is left. Blocks and parens become
// ordinary values; other kinds are dropped along with their contents. Each turn moves open back to
// the enclosing series, which ends the loop.
void close_all_open(State& s) {
    while (const int32_t k = open_type(s)) {
        if (k == TYPE_BLOCK || k == TYPE_PAREN) {
            // Passing the open kind itself means the mismatch checks cannot raise, so throw_error
            // is not entered again from its own clean-up.
            close_series(s, nullptr, nullptr, k, true);
        } else {
            const uint32_t marker = s.open - 1;
            s.open = marker - values[marker].w1;
            s.tail = marker;
        }
    }
}

// --- errors -------------------------------------------------------------------------------------

void throw_error(State& s, const uint8_t* start, const uint8_t* end, int32_t kind) {
    // Callers count on this method not returning: close_series, for instance, goes on to use the
    // marker right after its checks. The expected type is taken and cleared at once so that a
    // later error does not inherit it.
    const int32_t expected = s.expected;
    s.expected = 0;
    // A scan without loading reports failure through s.type and the stop signal, with no callback
    // and no error value; stopped catches the signal in scan.
    if (!s.load) {
        s.type = TYPE_ERROR;
        throw_code(THROW_SCANNER_STOP);
    }
    if (!start) start = open_start(s);
    if (has_callback(s)) {
        // A positive kind is itself a datatype and is reported first, then the expected type, then
        // the token's own type, then the fallback. scan resets the fallback to -1, so without any
        // of these the callback sees TYPE_ERROR.
        int32_t type = kind > 0           ? kind
                       : expected > 0     ? expected
                       : s.type > 0       ? s.type
                       : s.fallback > 0   ? s.fallback
                                          : int32_t(TYPE_ERROR);
        if (s.start_state == STATE_PATH && path_kind(open_type(s)))
            close_series(s, start, end, -1, true);
        // A false answer replaces the syntax error with the stop signal, letting scanning go on
        // where the caller allows it; a true one lets the error be raised.
        if (!callback(s, EVENT_ERROR, type, nullptr, start, end ? end : s.pos))
            throw_code(THROW_SCANNER_STOP);
    }
    const uint32_t missing = missing_char(s, expected, kind);
    close_all_open(s);
    if (near_text) *near_text = *push_near_text(s.input_start, s.input_end, start);
    Cell* line = push_line(s.line);
    Cell* text = push_error_text(s, start);
    switch (kind) {
        // The cases need no break, since fire leaves the method.
        case KIND_BAD_CHAR:
            fire(ErrorId::syntax_bad_char, line, text);
        case KIND_MALCONSTRUCT:
            fire(ErrorId::syntax_malconstruct, line, text);
        case KIND_MISSING:
        case KIND_MISSING_AT_END: {
            const Cell c{TYPE_CHAR, 0, missing, 0};
            fire(ErrorId::syntax_missing, line, &c, text);
        }
        default: {
            Cell* type = stack::push_reserve();
            type_argument(kind, type);
            fire(ErrorId::syntax_invalid, line, type, text);
        }
    }
}

// --- callbacks ----------------------------------------------------------------------------------

uint32_t callback_mask(const Cell* function) {
    // Reads the events a callback wants from a block placed first in its body: one holding the
    // words scan and error gives EVENT_SCAN | EVENT_ERROR. Without such a block it gets them all,
    // while an empty block gives 0 and so none. Cells that are not words, and unknown words, are
    // ignored. The well-known words must exist by now, as event_word's cells are read.
    const uint32_t t = type_of(*function);
    if ((t != TYPE_FUNCTION && t != TYPE_ROUTINE) || !function->w3) return EVENTS_ALL;
    // The body is the first cell of the extension block; a block first in it lists the events.
    const SeriesBuffer* extension = buffer_of(function->w3);
    if (extension->tail <= extension->head) return EVENTS_ALL;
    const Cell* body = at<Cell>(extension->head);
    if (type_of(*body) != TYPE_BLOCK || !body->w2) return EVENTS_ALL;
    const SeriesBuffer* code = buffer_of(body->w2);
    const Cell* first = at<Cell>(code->head) + body->w1;
    if (at<Cell>(code->tail) <= first || type_of(*first) != TYPE_BLOCK) return EVENTS_ALL;
    const SeriesBuffer* list = buffer_of(first->w2);
    uint32_t mask = 0;
    for (const Cell* c = at<Cell>(list->head) + first->w1; c < at<Cell>(list->tail); ++c) {
        if (type_of(*c) != TYPE_WORD) continue;
        const int32_t symbol = symbol::resolve(int32_t(c->w2));
        // Relies on the events being single bits in a row from EVENT_PRESCAN to EVENT_ERROR.
        for (uint32_t event = EVENT_PRESCAN; event <= EVENT_ERROR; event <<= 1)
            if (symbol == symbol::resolve(int32_t(event_word(event)->w2))) mask |= event;
    }
    return mask;
}

// Asks the user function about one event and answers whether to go on; an event it does not want
// counts as yes. The function gets the event word, the input, the type, the line and either the
// loaded value or the token's position, in that order. It may also move s.pos by returning a
// changed index in its input argument.
bool callback(State& s, uint32_t event, int32_t type, const Cell* value, const uint8_t* start,
              const uint8_t* end) {
    if (!has_callback(s) || !(s.mask & event)) return true;
    if (event == EVENT_SCAN && type == -(PAIR_INVALID + 1)) {
        event = EVENT_ERROR;
        type = TYPE_ERROR;
    }
    // A point's token begins after its opening paren, so the reported range is widened by one byte
    // to take it in.
    if (event == EVENT_SCAN && (type == TYPE_POINT2D || type == TYPE_POINT3D)) --start;
    if (event == EVENT_PRESCAN) {
        // A paren that turns out to open a point is not announced as a paren.
        if (type == -(PAIR_PAREN_OPEN + 1) && point_ahead(start + 1, s.input_end)) return true;
        if (type == TYPE_ERROR && s.brace_nesting > 0) start = s.brace_start;
        if (type == TYPE_POINT2D) {
            --start;
            ++end;
        }
    }
    // The shifts above can step outside the input; after these three lines the range lies within
    // it and is not reversed.
    if (start < s.input_start) start = s.input_start;
    if (end > s.input_end) end = s.input_end;
    if (end < start) end = start;
    if (!run_callback) fire(ErrorId::internal_not_done);

    Cell* base = stack::top;
    stack::push_function_frame(words::_lexer_callback, s.callback.w1);
    Cell* args = stack::arguments;
    stack::push(event_word(event));
    const bool at_start = (event == EVENT_PRESCAN && type < 0) || event == EVENT_OPEN;
    const bool series = type_of(s.source) == TYPE_STRING || type_of(s.source) == TYPE_BINARY;
    // The source may itself start past its head, so its own index is added to the offset within
    // the scanned input. Events for something beginning point at its start, the others at its end.
    const int32_t index = series ? int32_t(s.source.w1) + source_index(s, at_start ? start : end) : 0;
    Cell* input = stack::push(&s.source);
    if (series) input->w1 = uint32_t(index);
    // The token goes on the stack before the type, whose word may allocate: a loaded value
    // handed in as a C++ copy must be where the collector sees it by then.
    Cell* kind = stack::push_reserve();
    *kind = Cell{TYPE_NONE, 0, 0, 0};
    Cell* line = stack::push_reserve();
    *line = Cell{TYPE_INTEGER, 0, uint32_t(s.line), 0};
    if (value) {
        stack::push(value);
    } else {
        // Positions are one-based: a token in a binary! from byte offset 4 up to offset 7 is
        // reported as 5x8.
        Cell* token = stack::push_reserve();
        *token = Cell{TYPE_PAIR, 0, uint32_t(source_index(s, start) + 1),
                      uint32_t(source_index(s, end) + 1)};
    }
    if (type > 0) {
        type_argument(type, kind);
    } else if (type < 0 && type_of(exit_states) == TYPE_BLOCK) {
        const SeriesBuffer* b = buffer_of(exit_states.w2);
        const Cell* entry = at<Cell>(b->head) + exit_states.w1 + (-type - 1);
        if (entry < at<Cell>(b->tail)) *kind = *entry;
    }

    run_callback(&s.callback);

    // A callback that moved its input moves the lexer the same way.
    if (series && type_of(args[1]) == type_of(s.source) && args[1].w2 == s.source.w2 &&
        int32_t(args[1].w1) != index) {
        // Back to an offset from the start of the scanned input. Moving before that start lands on
        // it, and moving past the end stops at the end.
        const int32_t moved = int32_t(args[1].w1) - int32_t(s.source.w1);
        if (moved <= 0)
            s.pos = s.input_start;
        else if (string_source(s))
            s.pos = unicode::skip_chars(s.input_start, s.input_end, uint32_t(moved));
        else
            s.pos = s.input_start + std::min<int64_t>(moved, s.input_end - s.input_start);
    }
    // Read before the frame is popped, while the argument cells are still in place.
    const bool answer = logic::true_q(args, false, nullptr);
    stack::pop_function_frame();
    stack::top = base;
    return answer;
}

// --- positions and Unicode whitespace ----------------------------------------------------------

int32_t char_index(State& s, const uint8_t* position) {
    // Remembers the last position and its count, so nearby requests cost only the distance between
    // them. The position must lie within the input.
    constexpr std::ptrdiff_t STRIDE = 256;
    if (!s.indexed_pos) {
        s.indexed_pos = s.input_start;
        s.indexed_count = 0;
    }
    // Callbacks ask for both ends of each block (open, close, open...): a far jump starts from
    // the count kept at the nearest mark below, not from the last position, or deep nesting
    // costs the square of its length.
    if (std::abs(position - s.indexed_pos) > STRIDE) {
        if (s.char_marks.empty()) {
            const std::ptrdiff_t length = s.input_end - s.input_start;
            int32_t count = 0;
            // Entry k holds the characters that start before byte 256 * k. The test is <= so that
            // a length of exactly 512 also gets entry 2, needed when the position is the end of
            // the input.
            for (std::ptrdiff_t at = 0; at <= length; at += STRIDE) {
                s.char_marks.push_back(count);
                const std::ptrdiff_t stop = std::min(at + STRIDE, length);
                for (std::ptrdiff_t i = at; i < stop; ++i) count += (s.input_start[i] & 0xC0) != 0x80;
            }
        }
        // For position 700 this is mark 2: counting resumes at byte 512 and covers 188 bytes.
        const std::ptrdiff_t mark = (position - s.input_start) / STRIDE;
        s.indexed_pos = s.input_start + mark * STRIDE;
        s.indexed_count = s.char_marks[size_t(mark)];
    }
    // Counting lead bytes keeps the count additive, whatever the positions.
    const uint8_t* a = std::min(position, s.indexed_pos);
    const uint8_t* b = std::max(position, s.indexed_pos);
    int32_t n = 0;
    for (const uint8_t* p = a; p < b; ++p) n += (*p & 0xC0) != 0x80;
    // A position behind the remembered one subtracts the characters in between.
    s.indexed_count += position >= s.indexed_pos ? n : -n;
    s.indexed_pos = position;
    return s.indexed_count;
}

bool unicode_space(int32_t cp) {
    if (cp < 0x85) return false;
    for (int32_t i = 0; i < WHITESPACE_SET; ++i)
        if (whitespace_list[i] == cp) return true;
    return false;
}

// Answers the first byte that is ASCII or begins something other than a Unicode space, which may
// be end itself. An invalid sequence raises an error of the given kind.
const uint8_t* skip_unicode_space(State& s, const uint8_t* start, const uint8_t* end,
                                  int32_t kind) {
    const uint8_t* p = start;
    while (p < end && *p >= 0x80) {
        int32_t cp;
        const uint8_t* q = unicode::fast_decode_utf8_char(p, end, &cp);
        if (cp < 0) throw_error(s, start, end, kind);
        if (!unicode_space(cp)) break;
        p = q;
    }
    return p;
}

// Besides answering the first Unicode space, moves s.pos onto it, which is how scan learns where a
// word was cut. When there is none, s.pos is left alone and the answer is end.
const uint8_t* find_unicode_space(State& s, const uint8_t* start, const uint8_t* end,
                                  int32_t kind) {
    for (const uint8_t* p = start; p < end;) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        int32_t cp;
        const uint8_t* q = unicode::fast_decode_utf8_char(p, end, &cp);
        if (cp < 0) throw_error(s, start, end, kind);
        if (unicode_space(cp)) {
            s.pos = p;
            return p;
        }
        p = q;
    }
    return end;
}

// --- paths --------------------------------------------------------------------------------------

void path_continue(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
    // Runs after each path element with s.pos on the byte that follows it. A byte that ends paths,
    // or the end of the input, closes the path: a/b: becomes a set-path, while a/b keeps the kind
    // it was opened with. A colon followed by a slash is an error, as is a slash with nothing
    // after it.
    const uint8_t* p = s.pos;
    if (p >= s.input_end || path_end_classes[class_of(*p)]) {
        if (p < s.input_end && *p == ':') {
            if (p + 1 < s.input_end && p[1] == '/') throw_error(s, nullptr, p + 1, TYPE_PATH);
            s.pos = p + 1;
            close_series(s, start, s.pos, TYPE_SET_PATH, false);
        } else {
            close_series(s, start, p, -1, false);
        }
        return;
    }
    // Only a slash goes on to another element, and one must follow it.
    if (*p != '/' || p + 1 >= s.input_end) throw_error(s, nullptr, p + 1, TYPE_PATH);
    s.pos = p + 1;
}

// --- the driver ---------------------------------------------------------------------------------

void scan(State& s, bool one, bool prescan) {
    // Each turn reads one token and takes it through four steps: structure scanning, the prescan
    // event, checking, and loading. With one it stops after the first complete value; with prescan
    // it stops after the first token's type is known and goes no further unless a callback agrees.
    s.line = 1;
    const bool with_callback = has_callback(s);
    bool ended_early = false;
    do {
        uint32_t flags = 0;
        int32_t state = s.start_state;
        const int32_t token_state = state;
        if (state == STATE_POINT) s.start_state = 0;  // a point literal is one token
        const int32_t line_before = s.line;
        int32_t line_at_token = s.line;
        const uint8_t* begin = s.pos;
        const uint8_t* p = s.pos;
        uint32_t skipped = 0;
        uint32_t next;
        for (;;) {
            if (p >= s.input_end) {
                s.last_state = state;
                next = transitions[state][CLASS_END];
                break;
            }
            const uint32_t word = char_classes[*p];
            const uint32_t cls = word & 0xFF;
            // The class is the low byte; the bits above it are gathered over the token and tell
            // the scanners and loaders what kinds of characters it contained.
            flags |= word & ~0xFFu;
            s.last_state = state;
            next = transitions[state][cls];
            skipped += skip_counts[next];
            // The byte that leads to a final state is not consumed: p stays on it, and its line
            // count is not added here.
            if (next >= FIRST_FINAL) break;
            s.line += line_counts[cls];
            // Updated only while skipping, so line feeds inside a token do not count as crossed
            // before it.
            if (skip_counts[next]) line_at_token = s.line;
            state = int32_t(next);
            ++p;
        }
        const uint8_t* token_start = begin + skipped;
        const uint8_t* token_end = p;
        s.pos = p;
        s.lines_crossed = token_state == STATE_POINT ? s.saved_lines : line_at_token - line_before;
        s.fallback = -1;
        int32_t pair = int32_t(next - FIRST_FINAL);
        s.type = final_types[next];
        // False only when a single value is wanted without loading; a stop signal then ends the
        // scan instead of moving on to the next token.
        const bool x_default = !(one && !s.load);
        bool x = x_default;

        // Structure tokens are pre-scanned once; a pre-scanned one is not scanned again below.
        bool structure_done = false;
        // Depends on the numbering of the pairs: structure tokens come first, up to PAIR_COMMA,
        // and strings follow up to PAIR_STRING.
        if (prescan && pair <= PAIR_STRING) {
            structure_done = pair <= PAIR_COMMA;
            if (stopped([&] { scanners[pair](s, token_start, token_end, flags, false); })) {
                ended_early = true;
                break;
            }
        }

        if (pair == PAIR_WORD) {
            const uint8_t* first = token_start;
            if (stopped([&] { first = skip_unicode_space(s, token_start, token_end, TYPE_WORD); })) {
                if (!x) {
                    ended_early = true;
                    break;
                }
                continue;
            }
            if (first >= token_end) {
                if (s.pos < s.input_end) continue;  // nothing but Unicode spaces: dropped
                // Trailing Unicode spaces at the end of the input are treated as the end itself,
                // so no empty word is made.
                pair = PAIR_END;
                s.type = 0;
            }
            token_start = first;
        }

        bool answer = !prescan;
        if (with_callback)
            answer = s.brace_nesting > 0 ||
                     callback(s, EVENT_PRESCAN, s.type > 0 ? s.type : -(pair + 1), nullptr, token_start,
                              s.pos);

        if (answer) {
            if (pair <= PAIR_COMMA) {
                if (!structure_done &&
                    stopped([&] { scanners[pair](s, token_start, token_end, flags, s.load); }) &&
                    !x) {
                    ended_early = true;
                    break;
                }
            } else {
                // The separate check is skipped when loading a token that has no scanner and no
                // scan event to report; the loader then does the work once.
                if (!s.load || scanners[pair] || (with_callback && (s.mask & EVENT_SCAN))) {
                    // A token without a scanner is checked by its loader, called with load false.
                    const Entry check = scanners[pair] ? scanners[pair] : loaders[pair];
                    if (stopped([&] { check(s, token_start, token_end, flags, false); })) {
                        x = false;
                    } else {
                        if (pair == PAIR_WORD) token_end = s.pos;  // cut at a Unicode space
                        if (with_callback)
                            x = callback(s, EVENT_SCAN, s.type > 0 ? s.type : -(pair + 1), nullptr,
                                         token_start, s.pos);
                    }
                }
                if (x && loaders[pair]) {
                    // Kept so that a refused load event can take the new value off again by
                    // restoring tail.
                    const uint32_t before = s.tail;
                    const bool thrown =
                        stopped([&] { loaders[pair](s, token_start, token_end, flags, true); });
                    if (!thrown && with_callback && s.tail > before) {
                        // A copy, since the buffer may move while the callback runs.
                        const Cell made = values[s.tail - 1];
                        if (!callback(s, EVENT_LOAD, int32_t(type_of(made)), &made, token_start, s.pos))
                            s.tail = before;
                    }
                }
            }
        }

        // Inside a path, what follows this element decides whether the path goes on or closes.
        if (s.start_state == STATE_PATH && pair != PAIR_PATH && pair != PAIR_INVALID &&
            stopped([&] { path_continue(s, token_start, token_end, flags, s.load); }) && !x_default) {
            ended_early = true;
            break;
        }

        if ((one || prescan) && s.type > 0 && s.start_state != STATE_PATH && s.brace_nesting == 0 &&
            pair != PAIR_PATH) {
            // A value is complete when it stands alone and is not a marker. Loading [1 2] 3 with
            // one, the open block holds a marker and up to two values; once closed, a single block
            // remains and 3 is left unread.
            const uint32_t n = s.tail - s.head;
            if (n == 0 || (n == 1 && type_of(values[s.head]) != TYPE_MARKER)) break;
        }
        s.previous_type = s.type;
        // A token that took no byte (a refused one) must not be read again forever.
        if (s.pos <= begin && s.pos < s.input_end) s.pos = begin + 1;
    } while (s.pos < s.input_end);

    // Raised outside stopped, so when not loading the stop signal reaches scan's caller.
    if (!ended_early && s.brace_nesting > 0 && s.pos >= s.input_end)
        throw_error(s, s.brace_start, s.input_end, TYPE_STRING);
}

}  // namespace zem::lexer
