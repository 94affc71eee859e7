// The lexer: one table-driven automaton that turns UTF-8 source text into values.
//
// Every byte maps to a class (scanner/lexer_tables.hpp); a transition table moves an inner state
// byte by byte until a final state names one of 36 token pairs, whose scanner checks the token and
// handles structure and whose loader makes its value (scanner/loaders.cpp). Values collect in one
// cell buffer shared by every running transcode (nested ones start at their parent's tail);
// blocks, parens, maps and paths are built there behind marker cells and become series when they
// close. The same driver loads values, answers only the type of the next token (scan and prescan
// modes), and traces: a callback function receives an event for each token and steers the lexer.
//
// The value buffer lives outside the arena and moves only when it grows (alloc_slot): never keep
// a Cell* into it across alloc_slot; keep the index. The collector marks the values of every
// running transcode. The input text must not move while it is scanned.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/cell.hpp"
#include "scanner/lexer_tables.hpp"

namespace zem::lexer {

// Token pairs, in table order (final state = FIRST_FINAL + pair).
enum Pair : int32_t {
    PAIR_END, PAIR_INVALID, PAIR_BLOCK_OPEN, PAIR_BLOCK_CLOSE, PAIR_PAREN_OPEN, PAIR_PAREN_CLOSE,
    PAIR_BRACE_OPEN, PAIR_BRACE_CLOSE, PAIR_MAP_OPEN, PAIR_PATH, PAIR_CONSTRUCT, PAIR_COMMENT,
    PAIR_COMMA, PAIR_STRING, PAIR_WORD, PAIR_ISSUE, PAIR_INTEGER, PAIR_REFINEMENT, PAIR_CHAR,
    PAIR_FILE, PAIR_BINARY, PAIR_PERCENT, PAIR_FLOAT, PAIR_FLOAT_SPECIAL, PAIR_TUPLE, PAIR_DATE,
    PAIR_PAIR, PAIR_POINT, PAIR_TIME, PAIR_MONEY, PAIR_TAG, PAIR_URL, PAIR_EMAIL, PAIR_HEX,
    PAIR_RAW_STRING, PAIR_REF,
};

// Flag bits of the class table, ORed into a token's flags as its bytes are read.
enum TokenFlag : uint32_t {
    FLAG_BRACE_LINE = 0x20000,  // a braced string's piece came after a line break
    FLAG_PERCENT = 0x40000,
    FLAG_GREATER = 0x80000,
    FLAG_LESS = 0x100000,
    FLAG_SIGN = 0x200000,
    FLAG_NUL = 0x400000,
    FLAG_HASH = 0x800000,
    FLAG_EXPONENT = 0x1000000,
    FLAG_APOSTROPHE = 0x2000000,
    FLAG_COLON = 0x4000000,
    FLAG_COMMA = 0x8000000,
    FLAG_POINT = 0x10000000,
    FLAG_CARET = 0x20000000,
    FLAG_UTF8_2_3 = 0x40000000,  // a lead byte of a two- or three-byte sequence
    FLAG_UTF8_4 = 0x80000000,    // a lead byte of a four-byte sequence
};

// Start states with a meaning of their own.
constexpr int32_t STATE_BRACED = 4;
constexpr int32_t STATE_POINT = 35;
constexpr int32_t STATE_PATH = 59;

// Events of the callback protocol, and all of them.
enum Event : uint32_t {
    EVENT_PRESCAN = 1, EVENT_SCAN = 2, EVENT_LOAD = 4, EVENT_OPEN = 8, EVENT_CLOSE = 16,
    EVENT_ERROR = 32,
};
constexpr uint32_t EVENTS_ALL = 63;

// The type byte of a marker cell (never a scanned value's type).
constexpr uint32_t TYPE_MARKER = 31;

// Kinds of throw_error below 0 (a positive kind is a datatype: syntax invalid for it).
enum ErrorKind : int32_t {
    KIND_BAD_CHAR = -1, KIND_MALCONSTRUCT = -2, KIND_MISSING = -3, KIND_MISSING_AT_END = -4,
};

// One running transcode, on the C++ stack of its caller; running states form a list.
struct State {
    State* parent = nullptr;  // the innermost running state when this one started
    // Cell indexes in the value buffer: where this transcode's values begin, just after the
    // innermost open marker (head when nothing is open), the next free cell.
    uint32_t head = 0, open = 0, tail = 0;
    const uint8_t* input_start = nullptr;
    const uint8_t* input_end = nullptr;
    const uint8_t* pos = nullptr;  // current input position
    int32_t line = 1;           // line reached
    int32_t lines_crossed = 0;  // line breaks before the last token
    int32_t fallback = -1;      // kind a shared loader makes, -1 when none
    int32_t type = 0;           // type of the last token (the transcode's answer)
    int32_t start_state = 0;
    int32_t last_state = 0;     // inner state before the last final state
    int32_t expected = 0;       // type a pending `missing` error names
    int32_t previous_type = 0;
    const uint8_t* brace_start = nullptr;  // the { of the braced string being read
    int32_t brace_nesting = 0;
    uint32_t brace_flags = 0;
    int32_t saved_lines = 0;  // lines_crossed when a point literal started
    Cell callback{TYPE_NONE, 0, 0, 0};
    uint32_t mask = 0;
    Cell source{TYPE_NONE, 0, 0, 0};  // the string! or binary! being read, or none
    bool load = false;                // values are made
    const uint8_t* indexed_pos = nullptr;  // last position char_index answered, and its count
    int32_t indexed_count = 0;
    std::vector<int32_t> char_marks;  // characters before every CHAR_MARK_STRIDE-th byte, when asked
};

// The running transcodes: the innermost, linked to the others through `parent`.
extern State* active;

// The shared value buffer.
extern Cell* values;
extern uint32_t capacity;

// The block of token names that callbacks get for untyped tokens (read by pair number); none
// until the system object provides it.
extern Cell exit_states;

// Runs a lexer callback. The call frame named <lexer-callback> and the five arguments (event,
// input, type, line, token) are on the stacks, the first at stack::arguments; the runner pushes
// the function's local slots, calls it (a routine! through the routine call) and leaves its
// result in stack::arguments. The evaluator installs it.
using CallbackRunner = void (*)(const Cell* function);
extern CallbackRunner run_callback;

// Where a syntax error puts the source text around its fault just before it is raised, or null.
// A script's own text fails to load with no expression evaluated to show as the error's near
// position: while it loads, source::run points this at the interpreter's near position.
extern Cell* near_text;
// The source text around `at` in [start, end): from at most 20 characters before it on its line
// (starting at a word, leading blanks skipped) to the line's end, at most 40 characters; a byte
// that starts no valid character stands for itself. Pushed as a string!.
Cell* push_near_text(const uint8_t* start, const uint8_t* end, const uint8_t* at);

// Start-up: the value buffer and the UTF-8 area, and the collector's marker for running states.
void init();
// Marks the values, sources and callbacks of every running transcode.
void collector_mark();

// The driver: one run over the state's input.
void scan(State& s, bool one, bool prescan);

// Callbacks. `type` is a datatype id, 0, or minus the 1-based pair number of an untyped token.
bool callback(State& s, uint32_t event, int32_t type, const Cell* value, const uint8_t* start,
              const uint8_t* end);
uint32_t callback_mask(const Cell* function);

// Raises the syntax error of `kind` for the text from `start` (null: the innermost opening).
[[noreturn]] void throw_error(State& s, const uint8_t* start, const uint8_t* end, int32_t kind);
// A new unset! cell at the tail (with the new-line flag when a line break came before the last
// token); answers its index.
uint32_t alloc_slot(State& s);
// Appends a copy of the value (its new-line flag taken from the slot).
void append_value(State& s, const Cell& value);
inline Cell* value_at(uint32_t index) { return values + index; }

void open_series(State& s, int32_t type, const uint8_t* start, const uint8_t* end);
int32_t close_series(State& s, const uint8_t* start, const uint8_t* end, int32_t closing,
                     bool quiet);
// A block-like value of the type holding copies of cells [first, first + count) of the value
// buffer: written into `target` (its flags kept), or appended to the `into` block.
void build_series(Cell* target, uint32_t first, uint32_t count, int32_t type, Cell* into);
void close_all_open(State& s);
// The type of the innermost open marker of the state, 0 when none is open.
int32_t open_type(const State& s);
const uint8_t* open_start(const State& s);

int32_t char_index(State& s, const uint8_t* position);
const uint8_t* skip_unicode_space(State& s, const uint8_t* start, const uint8_t* end, int32_t kind);
const uint8_t* find_unicode_space(State& s, const uint8_t* start, const uint8_t* end, int32_t kind);
bool unicode_space(int32_t cp);
void path_continue(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

// The class of the byte (low byte of its class word).
inline uint32_t class_of(uint8_t b) { return char_classes[b] & 0xFF; }
// Whether the source is a string! (callback positions count characters, not bytes).
inline bool string_source(const State& s) { return type_of(s.source) == TYPE_STRING; }

}  // namespace zem::lexer
