/*
 * Matches a block of rules against a block, string or binary with an explicit state machine
 * instead of C++ recursion. run sets up a Run whose cell registers live on the data stack, and
 * execute moves it from state to state. Nested rule blocks and keywords wait as levels on the
 * state stack, and into keeps the outer input on the rules stack. finish_level applies a keyword's
 * effect once its rule has matched or failed. Nested parses share both stacks, so each run works
 * above its own base. init must come before the first run.
 */
#include "parse/parse.hpp"

#include <algorithm>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/natives_function.hpp"
#include "runtime/case.hpp"
#include "runtime/fire.hpp"
#include "evaluator/interrupt.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"
#include "scanner/transcode.hpp"

namespace zem::parse {
namespace {

// The two stacks: root-block cells holding ordinary blocks.
Cell* rules_stack = nullptr;
// Each level takes three cells. A block level holds none, a mark with the rule index, input index
// and input length at its opening, and the outer rule block. A keyword level holds its argument,
// the same kind of mark, and a kind marker. The rules stack holds one input series for the parse
// and one more for each open into.
Cell* state_stack = nullptr;

// KW_NO must stay zero, because entries of keyword_table that were not filled read as it.
// keyword_cache stores these values plus one in a byte, so zero there can still mean not looked
// up.
enum Keyword : uint8_t {
    KW_NO = 0, KW_ANY, KW_BREAK, KW_COPY, KW_END, KW_FAIL, KW_INTO, KW_OPT, KW_NOT, KW_QUOTE,
    KW_CASE, KW_REJECT, KW_SET, KW_SKIP, KW_SOME, KW_THRU, KW_TO, KW_NONE, KW_PIPE, KW_IF,
    KW_REMOVE, KW_WHILE, KW_INSERT, KW_ONLY, KW_COLLECT, KW_KEEP, KW_PICK, KW_AHEAD, KW_AFTER,
    KW_CHANGE,
};
// Keyword of each canonical symbol id (0: not a keyword).
std::vector<uint8_t> keyword_table;

// Kinds of keyword levels, kept in the level's kind marker.
enum Kind : int32_t {
    K_REPEAT = -1, K_TO = -2, K_THRU = -3, K_COPY = -4, K_SET = -5, K_NOT = -6, K_INTO = -7,
    K_REMOVE = -9, K_WHILE = -11, K_COLLECT = -12, K_KEEP = -13,
    K_AHEAD = -16, K_CHANGE = -17, K_CHANGE_ONLY = -18, K_CASE = -19,
};

// Decides how elements are read and compared: as whole cells, characters or bytes. It follows the
// input's type and is set again whenever into changes the input.
enum Category { CAT_BLOCK, CAT_STRING, CAT_BINARY };

// A simple rule runs through S_NEXT, then S_WORD or S_EVAL, then S_MATCH and S_AFTER_RULE, which
// hands the outcome to a keyword level on top if there is one, and otherwise goes on to the next
// rule or the next alternative. S_STOP ends the parse when a trace callback answers false or none.
enum State {
    S_OPEN_BLOCK, S_CLOSE_BLOCK, S_OPEN_LEVEL, S_LEVEL_DONE, S_AFTER_RULE, S_EVAL, S_ADVANCE,
    S_NEXT, S_MATCH, S_LEVEL_RULE, S_ALTERNATIVE, S_WORD, S_FINISH, S_EXIT, S_STOP,
};

// How a collect level gathers (word 1 of its argument cell).
enum CollectMode : int32_t { C_PLAIN = 0, C_SET = 1, C_INTO = 2, C_AFTER = 3 };

constexpr uint32_t TYPE_MARK = TYPE_TRIPLE;  // position markers and counters (type byte 31)
constexpr uint32_t TYPE_KIND = TYPE_PAIR;    // kind markers (type byte 37, never read as a pair)

const Cell NONE_CELL{TYPE_NONE, 0, 0, 0};
const Cell UNSET_CELL{TYPE_UNSET, 0, 0, 0};

inline SeriesBuffer* buf(const Cell* s) { return buffer_of(s->w2); }
// log2 of each element unit (1, 2, 4 or 16 bytes).
constexpr uint8_t UNIT_SHIFT[32] = {0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
// Elements of the whole buffer.
inline int32_t total(const Cell* s) {
    // Counts from the buffer's head and ignores the cell's own position: 48 bytes of 16-byte cells
    // give 48 >> 4 = 3, wherever the cell points.
    const SeriesBuffer* b = buf(s);
    return int32_t((b->tail - b->head) >> UNIT_SHIFT[unit_of(b)]);
}
inline Cell* cells_of(const Cell* s) { return at<Cell>(buf(s)->head); }
// The numbers become words 1 to 3. A repetition's argument is minimum, maximum and current round,
// so `2 4 rule` starts as 2, 4, 1; a level's position mark is rule index, input index and input
// length.
inline Cell mark(int32_t a, int32_t b, int32_t c) {
    return Cell{TYPE_MARK, uint32_t(a), uint32_t(b), uint32_t(c)};
}
inline bool truthy(const Cell& c) {
    const uint32_t t = type_of(c);
    return !(t == TYPE_NONE || (t == TYPE_LOGIC && c.w1 == 0));
}
inline bool string_like(uint32_t t) { return series::any_string(t); }

// The keyword of each exact symbol id met so far, plus one (0: not looked up yet).
std::vector<uint8_t> keyword_cache;

// Slow path of keyword_of. The symbol is resolved to its canonical id first, as keyword_table is
// filled by those, and the answer is stored under the symbol as given, so that the next word with
// it skips both steps. An ordinary word is stored as 1. The extra 256 entries spare a resize for
// each new symbol.
uint8_t keyword_lookup(int32_t symbol) {
    const int32_t s = symbol::resolve(symbol);
    const uint8_t kw = s >= 0 && size_t(s) < keyword_table.size() ? keyword_table[size_t(s)] : uint8_t(KW_NO);
    if (size_t(symbol) >= keyword_cache.size()) keyword_cache.resize(size_t(symbol) + 256, 0);
    keyword_cache[size_t(symbol)] = uint8_t(kw + 1);
    return kw;
}

inline uint8_t keyword_of(const Cell& w) {
    if (type_of(w) != TYPE_WORD) return KW_NO;
    const uint32_t s = w.w2;
    if (s < keyword_cache.size() && keyword_cache[s]) return uint8_t(keyword_cache[s] - 1);
    return keyword_lookup(int32_t(s));
}

// The series a word (or get-word) names, when it is the input series itself.
bool names_input(const Cell& w, const Cell* input) {
    const uint32_t t = type_of(w);
    if (t != TYPE_WORD && t != TYPE_GET_WORD) return false;
    // Sharing the buffer is what counts. The positions may differ, which lets remove and change
    // take the word as the other end of a range.
    const Cell* v = word::get(&w);
    return type_of(*v) == type_of(*input) && v->w2 == input->w2;
}

// Bytes the UTF-8 form of the string's characters from its head takes.
uint32_t utf8_length(Cell* s) {
    const uint32_t n = string::length_from_head(s);
    const SeriesBuffer* b = buf(s);
    const uint32_t unit = unit_of(b);
    // Counting begins at the string's position. The sizes follow UTF-8: U+00E9 needs 2 bytes,
    // U+20AC needs 3, and code points from U+10000 need 4.
    const uint8_t* p = at(b->head) + size_t(s->w1) * unit;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = string::get_char(p + size_t(i) * unit, unit);
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes;
}

inline bool bit_in(const Cell* bits, uint32_t c) {
    const SeriesBuffer* b = buf(bits);
    const uint32_t used = b->tail - b->head;
    // A character past the stored bits takes the complement flag as its answer. The product is
    // done in 64 bits so that it cannot wrap.
    if (uint64_t(c) >= uint64_t(used) * 8) return (b->flags & bitset::COMPLEMENT) != 0;
    // Bits run from the high end of each byte: character 65 is in byte 8 under the mask 0x80 >> 1
    // = 0x40.
    return (at(b->head)[c >> 3] & (0x80u >> (c & 7))) != 0;
}

// A bitset's bits read in place, for loops that allocate nothing.
struct Bits {
    const uint8_t* bits;
    uint32_t count;
    bool outside;  // the answer beyond the stored bits (the complement flag)
    explicit Bits(const Cell* bitset) {
        const SeriesBuffer* b = buf(bitset);
        bits = at(b->head);
        count = (b->tail - b->head) * 8;
        outside = (b->flags & bitset::COMPLEMENT) != 0;
    }
    bool has(uint32_t c) const { return c < count ? (bits[c >> 3] & (0x80u >> (c & 7))) != 0 : outside; }
};

// Both sides of a case-insensitive comparison go through this, so only the equality of the folded
// values matters.
inline uint32_t fold(uint32_t c) { return case_::change_char(c, true); }

// Calls a generic action entry with the argument cells pushed in a frame of its own; answers
// its result.
Cell call_action(void (*entry)(const int32_t*), const int32_t* refs, const Cell* const* args,
                 int n) {
    // The top must return to this cell, because keep finds its collect target right below the top;
    // a cell left behind here would be taken for the target.
    Cell* base = stack::top;
    stack::push_native_frame(words::_body_tag);
    for (int i = 0; i < n; i++) stack::push(args[i]);
    // A refs entry is the frame position of a refinement, or -1 when it is not used. The result is
    // copied out before the frame that holds it is popped.
    entry(refs);
    const Cell out = *stack::arguments;
    stack::pop_frame();
    stack::top = base;
    return out;
}

// The registers are pointers to data stack cells, and the plain fields hold the control state.
// input and rule have to agree with their cached lengths: after anything that can change either
// series, refresh must run before the next read by index.
struct Run {
    // Registers living on the data stack, where the collector sees them.
    Cell* input;     // the series being matched; word 1 moves
    Cell* rule;      // the current rule block (its head index is the block's start)
    Cell* cur;       // the value being evaluated
    Cell* tmp;       // scratch
    Cell* arg;       // the argument cell of the level about to open
    Cell* callback;  // function! or none
    Cell* result;    // the parse's result cell; collect targets sit above it

    int32_t rpos = 0;  // index of the current rule in the rule block
    // Lengths of the rule block and the input, read again after anything that may change them
    // (Zem code in actions, callbacks and owner handlers; the engine's own input changes).
    int32_t rlen = 0, ilen = 0;
    // match is the outcome of the last rule. end tells that the input stands at its bound, and is
    // only as fresh as the last compute_end. brk ends a repetition after break or reject, done
    // closes the block around those words first, and collected makes the outermost collect's block
    // the answer.
    bool match = true, end = false, brk = false, done = false, collected = false;
    // block_end tells a finished into whether its rule block ran to the tail. via_word marks a
    // value fetched through a word, direct sends such a value back to S_LEVEL_RULE, and no_rule
    // marks a level opened with nothing after its keyword.
    bool block_end = false, via_word = false, direct = false, no_rule = false;
    bool tracing = false;
    // kind, pick and the arg cell describe the next level. S_OPEN_LEVEL copies them into its
    // cells, and from then on the level counts, so nested keywords may overwrite them.
    int32_t kind = 0;
    bool pick = false;
    int32_t depth = 0;  // open collects
    // The comparison code for literals. `case` replaces it, and its level keeps the former one.
    int32_t op = 0;
    int32_t limit = -1;  // absolute index in the top-level input, -1: none
    int32_t into_depth = 0;
    int32_t sbase = 0, rbase = 0;  // where this parse's cells begin on the two stacks
    Category cat = CAT_BLOCK;

    // --- Stacks

    Cell* levels() { return cells_of(state_stack); }
    // Cells of the state stack: only this parse changes it (a nested parse leaves it as it
    // found it, and a trace callback sees a copy), so the count is kept here.
    int32_t slen = 0;
    int32_t levels_length() { return slen; }
    // The address is worked out on each call because the cells can move when the block grows. Do
    // not hold it across code that may open a level or run a nested parse.
    Cell* top_level() { return levels() + levels_length() - 3; }
    bool kind_on_top() {
        const int32_t n = levels_length();
        // Without the base test, a parse running inside another one's action could take the outer
        // parse's keyword level for its own.
        return n - sbase >= 3 && type_of(levels()[n - 1]) == TYPE_KIND;
    }
    void check_limit() {
        // slen counts cells, so each level uses three of the limit. The second sum is the number
        // of entries on the rules stack: those below this parse, its own input, and one for each
        // open into.
        if (slen > STACK_LIMIT || rbase + into_depth + 1 > STACK_LIMIT)
            fire(ErrorId::script_parse_stack);
    }
    Cell* grow3() {
        // Only makes room. The caller must fill all three cells at once, through the address
        // returned here, since growing may have moved the older levels.
        series::reserve_tail(*at<Off>(state_stack->w2), 3 * sizeof(Cell));
        slen += 3;
        return top_level();
    }
    void drop_level() {
        slen -= 3;
        block::cut_at(state_stack, uint32_t(slen));
    }

    // --- Input

    void set_category() {
        const uint32_t t = type_of(*input);
        cat = series::any_block(t) ? CAT_BLOCK : t == TYPE_BINARY ? CAT_BINARY : CAT_STRING;
        refresh();
    }
    void refresh() {
        // Both series are measured again and both positions pulled back inside, so that neither is
        // read past its tail after it has shrunk. A rule index cut to rlen makes S_NEXT close the
        // block.
        rlen = total(rule);
        ilen = total(input);
        if (rpos > rlen) rpos = rlen;
        if (index() > ilen) input->w1 = uint32_t(ilen);
    }
    int32_t index() { return int32_t(input->w1); }
    int32_t in_length() { return ilen; }
    // The limit is an index into the top-level input and means nothing for a series entered by
    // into, so it is off there.
    int32_t effective_limit() { return into_depth ? -1 : limit; }
    // Where matching must stop: the tail, or the part limit before it.
    int32_t bound() {
        const int32_t n = in_length(), l = effective_limit();
        // With a length of 10, a limit of 6 gives 6, while a limit of 12 or none gives 10.
        return l >= 0 && l < n ? l : n;
    }
    // end is a cached answer, so this has to follow a move of the input or a change of its length
    // before a later state tests it.
    void compute_end() { end = index() >= bound(); }
    void clamp_input() { refresh(); }

    // Removes count values of the input from `from` (the remove action, so owners are told) and
    // leaves the input there.
    void remove_input(int32_t from, int32_t count) {
        // A zero count, as when the mark is the current position, skips the action and only sets
        // the position.
        if (count > 0) {
            Cell* s = stack::push(input);
            s->w1 = uint32_t(from);
            const Cell c{TYPE_INTEGER, 0, uint32_t(count), 0};
            Cell* part = stack::push(&c);
            const int32_t refs[] = {1, -1};
            const Cell* args[] = {s, part};
            call_action(actions::remove, refs, args, 2);
            refresh();
            stack::top = s;
        }
        // Matching goes on with the value that followed the removed ones: taking 3 values from
        // index 2 with the input at 5 leaves it at 2.
        input->w1 = uint32_t(from);
        clamp_input();
        compute_end();
    }
    int32_t clamp(int32_t i) { return std::min(std::max(i, 0), in_length()); }
    void clamp_rule() { refresh(); }
    // The element at index i as a value: a cell, a char! or a byte as an integer!.
    Cell element(int32_t i) {
        if (cat == CAT_BLOCK) return cells_of(input)[i];
        const SeriesBuffer* b = buf(input);
        const uint32_t unit = unit_of(b);
        const uint32_t c = string::get_char(at(b->head) + size_t(i) * unit, unit);
        return cat == CAT_STRING ? Cell{TYPE_CHAR, 0, c, 0} : Cell{TYPE_INTEGER, 0, c, 0};
    }
    uint32_t char_at(int32_t i) {
        const SeriesBuffer* b = buf(input);
        const uint32_t unit = unit_of(b);
        return string::get_char(at(b->head) + size_t(i) * unit, unit);
    }

    // --- Trace

    bool event(Cell* word) { return !tracing || trace_event(word); }

    // Runs the callback in a function frame of its own, with the event word, the match flag, the
    // rule at its current position, the input and the copied levels, in this order. A false or
    // none result stops the parse. The callback may change either series, so the lengths are read
    // again before returning.
    bool trace_event(Cell* word) {
        Cell* base = stack::top;
        Cell* fn = stack::push(callback);
        // The callback sees a copy of this parse's levels: it cannot break the engine's own.
        Cell view = *state_stack;
        // The copy starts at this parse's base, which leaves out the levels of a parse around it.
        view.w1 = uint32_t(sbase);
        block::clone(stack::push(&view), false, false);
        Cell* levels_copy = stack::top - 1;
        stack::push_function_frame(words::_parse_callback, fn->w1);
        stack::push(word);
        const Cell flag{TYPE_LOGIC, match ? 1u : 0u, 0, 0};
        stack::push(&flag);
        Cell r = *rule;
        // Right after a block opens, rpos is one before its first rule, which can be -1, and at
        // the block's end it can stand past the tail.
        r.w1 = uint32_t(std::min(std::max(rpos, 0), rlen));
        stack::push(&r);
        stack::push(input);
        stack::push(levels_copy);
        callback::call_function(fn, fn->w1, words::_parse_callback, callback::KIND_PARSE);
        const bool go_on = truthy(*stack::arguments);
        stack::pop_function_frame();
        stack::top = base;
        clamp_input();
        clamp_rule();
        return go_on;
    }

    // --- Parens and values

    // Evaluates the paren in cur; its value in tmp.
    void eval_paren() {
        Cell* base = stack::top;
        Cell* code = stack::push(cur);
        stack::push_native_frame(words::_body_tag);
        callback::eval_block(code);
        // The evaluation leaves its value in the frame's first cell, right above code; it has to
        // be read before the top goes back to base.
        stack::pop_frame();
        *tmp = *(code + 1);
        stack::top = base;
        // The action may have changed the rules or the input.
        clamp_rule();
        clamp_input();
    }

    // The value of an insert or change: a paren's result, a word's value, anything else as
    // it is; into tmp.
    bool take_value(int32_t p) {
        *cur = cells_of(rule)[p];
        const uint32_t t = type_of(*cur);
        if (t == TYPE_PAREN) {
            // The paren can change or shorten the input, so insert and change bring their indexes
            // back into range after this returns.
            eval_paren();
            return event(words::_paren);
        }
        if (t == TYPE_WORD || t == TYPE_GET_WORD) {
            const Cell* v = word::get(cur);
            if (type_of(*v) == TYPE_UNSET) fire(ErrorId::script_no_value, cur);
            *tmp = *v;
        } else if (t == TYPE_PATH) {
            fire(ErrorId::script_parse_rule, cur);
        } else {
            *tmp = *cur;
        }
        return true;
    }

    // --- Matching one value at the input position (cur); advances on a match.

    bool match_here() {
        // Takes cur as a literal. A mismatch leaves the input where it was, which repeat_value
        // needs in order to stop right after the last repetition that matched.
        const int32_t i = index(), b = bound();
        const uint32_t t = type_of(*cur);
        if (i >= b) {
            if (cat != CAT_STRING || !(t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL)) return false;
            // At the bound only an empty string, file or url can still match, because it needs no
            // characters.
            return string::length_from_head(cur) == 0;
        }
        if (cat == CAT_BLOCK) {
            *tmp = cells_of(input)[i];
            // search picks its code by the same test, so that `to 'a` stops where `'a` would
            // match. Change both together.
            const int32_t code = t == TYPE_LIT_WORD || t == TYPE_LIT_PATH
                                     ? (op == actions::STRICT_EQUAL ? actions::FIND : actions::FIND_CASE)
                                     : op;
            if (!actions::compare(tmp, cur, code)) return false;
            input->w1 = uint32_t(i + 1);
            return true;
        }
        if (t == TYPE_BITSET) {
            if (!bit_in(cur, char_at(i))) return false;
            input->w1 = uint32_t(i + 1);
            return true;
        }
        if (t == TYPE_CHAR) {
            const uint32_t c = char_at(i);
            // In binary input a char is compared with the raw byte, so case does not fold there,
            // whatever op says.
            const bool same = cat == CAT_BINARY ? c == cur->w2
                              : op == actions::STRICT_EQUAL ? c == cur->w2
                                                            : fold(c) == fold(cur->w2);
            if (!same) return false;
            input->w1 = uint32_t(i + 1);
            return true;
        }
        if (cat == CAT_STRING) {
            if (!string_like(t)) return false;
            // A tag's length leaves out its brackets, but the input contains them: `<b>` has
            // length 1 and takes 1 + 2 = 3 characters.
            const int32_t n = int32_t(string::length_from_head(cur)) + (t == TYPE_TAG ? 2 : 0);
            // The sum is done in 64 bits. A literal that would cross the bound fails even when the
            // text beyond it continues the match.
            if (int64_t(i) + n > b) return false;
            if (!string::match_value(input, cur, op)) return false;
            input->w1 = uint32_t(i + n);
            return true;
        }
        // Binary input: the bytes of a binary! or the UTF-8 bytes of text.
        int32_t n;
        // The input advances in bytes here, so text counts by its UTF-8 size and not by its
        // characters.
        if (t == TYPE_BINARY)
            n = int32_t(binary::zs_length(cur));
        else if (string_like(t))
            n = int32_t(utf8_length(cur));
        else
            return false;
        if (int64_t(i) + n > b) return false;
        if (!binary::match(input, cur, op)) return false;
        input->w1 = uint32_t(i + n);
        return true;
    }

    // A datatype! or typeset! rule against the next token scanned from binary input.
    bool match_datatype_binary() {
        const int32_t i = index(), b = bound();
        const uint8_t* p = at(buf(input)->head) + i;
        // The lexer may allocate: it reads a copy of the bytes.
        std::vector<uint8_t> text(p, p + (b - i));
        lexer::Modes modes;
        modes.one = true;
        modes.scan = true;
        int32_t consumed = 0;
        *tmp = UNSET_CELL;
        const int32_t type = lexer::transcode(tmp, text.data(), uint32_t(text.size()), modes, &consumed);
        if (type <= 0 || consumed <= 0) return false;
        const bool ok = type_of(*cur) == TYPE_DATATYPE ? int32_t(cur->w1) == type
                                                        : typeset::has(cur, uint32_t(type));
        // The position stops one byte short because S_ADVANCE, which follows a datatype match,
        // adds the last step: a token of 4 bytes at index 10 gives 13 here and ends at 14.
        if (ok) input->w1 = uint32_t(std::min(i + consumed - 1, in_length()));
        return ok;
    }

    // Counted repetitions of the literal in cur. Answers the match; leaves the input after the
    // last repetition counted.
    bool repeat_value(int32_t min, int32_t max) {
        const int32_t i0 = index(), b = bound();
        // Each repetition of a literal that is not empty takes at least one element, so fewer than
        // min elements before the bound cannot be enough.
        if (i0 >= in_length() || b - i0 < min) return false;
        int32_t count = 0;
        bool failed = false;
        const uint32_t t = type_of(*cur);
        // These loops take the cases where one repetition is one character or byte. A char in
        // binary input goes through match_here instead.
        if (cat != CAT_BLOCK && (t == TYPE_BITSET || (t == TYPE_CHAR && cat == CAT_STRING))) {
            // Straight loops over the characters.
            const SeriesBuffer* sb = buf(input);
            const uint32_t unit = unit_of(sb);
            const uint8_t* p = at(sb->head);
            int32_t i = i0;
            // i0 + max can pass the 32-bit range, so it is added in 64 bits. With i0 = 3, max = 4
            // and a bound of 10 the loop stops at 7.
            const int32_t stop = max >= 0 ? std::min<int64_t>(b, int64_t(i0) + max) : b;
            if (t == TYPE_BITSET) {
                const Bits bits(cur);
                if (unit == 1) {
                    while (i < stop && bits.has(p[i])) i++;
                } else {
                    while (i < stop && bits.has(string::get_char(p + size_t(i) * unit, unit))) i++;
                }
            } else {
                const bool exact = op == actions::STRICT_EQUAL;
                const uint32_t want = exact ? cur->w2 : fold(cur->w2);
                while (i < stop) {
                    const uint32_t c = string::get_char(p + size_t(i) * unit, unit);
                    if ((exact ? c : fold(c)) != want) break;
                    i++;
                }
            }
            count = i - i0;
            // Ending before stop means that an element did not match; reaching it means that the
            // maximum or the bound ended the run.
            failed = i < stop;
            input->w1 = uint32_t(i);
        } else {
            for (;;) {
                if (max >= 0 && count >= max) break;
                if (index() >= bound()) break;
                const int32_t before = index();
                if (!match_here()) {
                    failed = true;
                    break;
                }
                count++;
                if (index() == before) break;  // an empty literal: no progress
            }
        }
        // `2 4 "a"` on "aaab" counts 3 before the mismatch, which lies in the range, so the input
        // stays at 3. On "abbb" the count is 1 and the input goes back to the start. Without a
        // maximum, min is 0 or 1, and the first test has left at least that many elements, so a
        // run that reaches the bound has met it.
        bool ok;
        if (failed)
            ok = count >= min && (max < 0 || count <= max);
        else
            ok = !(max >= 0 && (count < min || count > max));
        if (!ok) input->w1 = uint32_t(i0);
        return ok;
    }

    // The literal search of to and thru (cur): moves the input to the start of the match (to)
    // or past it (thru).
    bool search(bool thru) {
        const int32_t i0 = index(), b = bound();
        const uint32_t t = type_of(*cur);
        if (cat == CAT_BLOCK) {
            const int32_t code = t == TYPE_LIT_WORD || t == TYPE_LIT_PATH
                                     ? (op == actions::STRICT_EQUAL ? actions::FIND : actions::FIND_CASE)
                                     : op;
            for (int32_t i = i0; i < std::min(b, in_length()); i++) {
                *tmp = cells_of(input)[i];
                if (actions::compare(tmp, cur, code)) {
                    input->w1 = uint32_t(thru ? i + 1 : i);
                    return true;
                }
            }
            return false;
        }
        if (t == TYPE_CHAR || t == TYPE_BITSET) {
            const SeriesBuffer* sb = buf(input);
            const uint32_t unit = unit_of(sb);
            const uint8_t* p = at(sb->head);
            int32_t i = i0;
            if (t == TYPE_BITSET) {
                const Bits bits(cur);
                if (unit == 1) {
                    while (i < b && !bits.has(p[i])) i++;
                } else {
                    while (i < b && !bits.has(string::get_char(p + size_t(i) * unit, unit))) i++;
                }
            } else {
                const bool exact = cat == CAT_BINARY || op == actions::STRICT_EQUAL;
                const uint32_t want = exact ? cur->w2 : fold(cur->w2);
                while (i < b) {
                    const uint32_t c = string::get_char(p + size_t(i) * unit, unit);
                    if ((exact ? c : fold(c)) == want) break;
                    i++;
                }
            }
            if (i >= b) return false;
            input->w1 = uint32_t(thru ? i + 1 : i);
            return true;
        }
        const bool text = string_like(t);
        // What is left must be text or bytes. Another kind of value cannot be searched for in this
        // input, so it is an error and not a failed match.
        if (!(text || t == TYPE_BINARY)) fire(ErrorId::script_parse_rule, cur);
        if (cat == CAT_STRING && !text) return false;  // bytes never match characters
        int32_t n;
        if (cat == CAT_BINARY)
            n = t == TYPE_BINARY ? int32_t(binary::zs_length(cur)) : int32_t(utf8_length(cur));
        else
            n = int32_t(string::length_from_head(cur)) + (t == TYPE_TAG ? 2 : 0);
        // The input itself is moved along, because the match calls compare at its position. For
        // "cd" in "abcd", n is 2 and index 2 is the last start tried; to leaves the input at 2 and
        // thru at 4.
        for (int32_t i = i0; int64_t(i) + n <= b; i++) {
            input->w1 = uint32_t(i);
            const bool hit = cat == CAT_BINARY ? binary::match(input, cur, op)
                                               : string::match_value(input, cur, op);
            if (hit) {
                input->w1 = uint32_t(thru ? i + n : i);
                return true;
            }
        }
        // The loop has moved the input, and a failed search must leave it as it was found.
        input->w1 = uint32_t(i0);
        return false;
    }

    // --- Collecting

    // Appends the value (a cell that stays put) to a collect target: a block, or a marker word
    // (get-word! for into, refinement! for after) naming the target series.
    void keep_value(Cell* target, Cell* value) {
        // The target's type picks the route. A block gets the cell appended directly; a marker
        // word is looked up again for each value, because the cell it names holds the position the
        // last insertion left.
        const uint32_t tt = type_of(*target);
        if (tt == TYPE_BLOCK) {
            block::append_copy(target, value);
            return;
        }
        Cell* marker = stack::push(target);
        Cell* series = stack::push(word::get(marker));
        const int32_t refs[] = {-1, 2, -1};
        const Cell* args[] = {series, value};
        if (tt == TYPE_GET_WORD) {
            // Each insertion leaves the target's position past what it inserted.
            const Cell after = call_action(actions::insert, refs, args, 2);
            refresh();
            word::get(marker)->w1 = after.w1;
        } else {
            call_action(actions::append, refs, args, 2);
            refresh();
        }
        stack::top = marker;
    }

    // Keeps the elements matched from start to the current index.
    void keep_matched(Cell* target, int32_t start, bool picked) {
        const int32_t n = index() - start;
        // An empty match keeps nothing. One element is kept as that element, so a single character
        // gives a char! and not a string of length 1. More elements are kept as one copied part,
        // or one by one with pick.
        if (n <= 0) return;
        Cell* v = stack::push(&UNSET_CELL);
        if (n == 1 || picked) {
            // The length is tested on each turn, since keeping into a series can run owner
            // handlers that shorten the input.
            for (int32_t i = start; i < start + n && i < in_length(); i++) {
                *v = element(i);
                keep_value(target, v);
            }
        } else {
            copy_part(start, n, v);
            keep_value(target, v);
        }
        stack::top = v;
    }

    // A copy of n elements of the input from start, into out (a stack cell).
    void copy_part(int32_t start, int32_t n, Cell* out) {
        Cell* base = stack::top;
        // A second cell for the same series, so that the input's own position does not move.
        Cell* source = stack::push(input);
        source->w1 = uint32_t(start);
        const Cell count{TYPE_INTEGER, 0, uint32_t(n), 0};
        Cell* part = stack::push(&count);
        Cell* res = stack::push(&UNSET_CELL);
        *out = *actions::copy_dispatch(source, res, part, false, nullptr);
        stack::top = base;
    }

    // Replaces count elements from lo by the value in tmp (the input moves on its own).
    void replace(int32_t lo, int32_t count, bool only) {
        Cell* s = stack::push(input);
        s->w1 = uint32_t(lo);
        // With nothing to replace, the value is inserted at lo. The position given for only is 3
        // in the change call and 2 in the insert call, because change also carries the count as an
        // argument.
        if (count > 0) {
            const Cell c{TYPE_INTEGER, 0, uint32_t(count), 0};
            Cell* part = stack::push(&c);
            const int32_t refs[] = {2, only ? 3 : -1, -1};
            const Cell* args[] = {s, tmp, part};
            call_action(actions::change, refs, args, 3);
            refresh();
        } else {
            const int32_t refs[] = {-1, only ? 2 : -1, -1};
            const Cell* args[] = {s, tmp};
            call_action(actions::insert, refs, args, 2);
            refresh();
        }
        stack::top = s;
    }

    // Closes the innermost collect, whether its rule matched or not, and takes its cells off the
    // data stack, so that an enclosing collect's target is on top again. A plain collect has one
    // cell, its block; with set the word lies below the block; with into and after there is only
    // the marker word.
    void finish_collect(const Cell& a) {
        depth--;
        Cell* t = stack::top - 1;
        switch (int32_t(a.w1)) {
            case C_PLAIN:
                // result is the last register pushed, so a block directly above it has no collect
                // around it.
                if (t == result + 1) {
                    // The outermost collect: its block is the parse's answer.
                    *result = *t;
                    collected = true;
                } else {
                    // A nested block becomes one value of the collect around it, whose target lies
                    // just below.
                    keep_value(t - 1, t);
                }
                stack::top = t;
                break;
            case C_SET:
                word::set(t - 1, t);
                refresh();
                stack::top = t - 1;
                break;
            default: {
                Cell* v = word::get(t);
                // Insertions through the word may have moved its position; this puts back the one
                // saved when the collect opened.
                if (series::is_series(type_of(*v))) v->w1 = a.w2;
                stack::top = t;
                break;
            }
        }
    }

    // --- Errors

    [[noreturn]] void parse_end_for_kind(int32_t k) {
        // A kind without a test of its own is reported as keep. S_LEVEL_RULE calls this only for
        // the kinds tested here and for K_KEEP.
        Cell* w = k == K_TO ? words::_to : k == K_THRU ? words::_thru : k == K_NOT ? words::_not
                : k == K_REMOVE ? words::_remove : k == K_WHILE ? words::_while
                : k == K_COLLECT ? words::_collect : k == K_AHEAD ? words::_ahead : words::_keep;
        fire(ErrorId::script_parse_end, w);
    }

    // A repetition, to or thru whose rule is a literal value runs its dedicated loop and closes
    // again at once: without a trace to show it, the level is never pushed. Answers whether it
    // ran (the rule position then on the literal, the match set).
    bool literal_level() {
        if (tracing || rpos + 1 >= rlen) return false;
        Cell v = cells_of(rule)[rpos + 1];
        uint32_t t = type_of(v);
        if (t == TYPE_WORD) {
            const uint8_t kw = keyword_of(v);
            // only, pick and after have a meaning just behind certain keywords. Elsewhere they are
            // ordinary words with a value, and S_WORD makes the same exception.
            if (kw != KW_NO && kw != KW_ONLY && kw != KW_PICK && kw != KW_AFTER) return false;
            v = *word::get(&v);
            t = type_of(v);
        }
        // Blocks, parens, counts and types need the full machine. Unset and word values are left
        // to it as well, so that the usual states report or match them.
        if (t == TYPE_UNSET || t == TYPE_WORD || t == TYPE_BLOCK || t == TYPE_INTEGER ||
            t == TYPE_PAREN || t == TYPE_TYPESET || t == TYPE_DATATYPE)
            return false;
        *cur = v;
        check_limit();  // the level would have been pushed: the same limit holds
        rpos++;
        if (kind == K_TO || kind == K_THRU) {
            match = search(kind == K_THRU);
            const int32_t l = effective_limit();
            if (!match && l >= 0 && index() > l) match = true;
        } else {
            const Cell a = *arg;
            // With a minimum of 0 the repetition succeeds whatever the count, so any, opt and
            // while cannot fail here.
            match = repeat_value(int32_t(a.w1), int32_t(a.w2)) || a.w1 == 0;
        }
        compute_end();
        return true;
    }

    // --- The engine

    void execute(State state);
    bool keyword(uint8_t kw, State& state);
    bool finish_level(State& state);
};

bool Run::keyword(uint8_t kw, State& state) {
    // rc points into the rule block's buffer. A paren may change that block and move its cells, so
    // the branches read what they need through rc before they evaluate one, and call cells_of
    // again afterwards.
    Cell* rc = cells_of(rule);
    const int32_t n = rlen;
    const Cell kw_word = *cur;
    auto next_is_word = [&](int32_t p) { return p < n && type_of(cells_of(rule)[p]) == TYPE_WORD; };
    switch (kw) {
        case KW_PIPE:
            // Reaching a bar in sequence ends this alternative. Setting the index to n - 1 makes
            // S_NEXT step to n, so the block closes as run to its tail and the later alternatives
            // are not tried.
            rpos = n - 1;
            state = S_NEXT;
            return true;
        case KW_SKIP:
            if (!end) {
                match = true;
                input->w1++;
                compute_end();
            } else {
                match = false;
            }
            state = S_AFTER_RULE;
            return event(words::_match);
        case KW_ANY: case KW_SOME: case KW_OPT: case KW_WHILE:
            if (rpos + 1 >= n) fire(ErrorId::script_parse_end, cur);
            // while has its own kind because finish_level ends a K_REPEAT loop whose round made no
            // progress, but lets a K_WHILE loop go on. The mark below gives any and while 0 to
            // unlimited, some 1 to unlimited and opt 0 to 1, each starting in round 1.
            kind = kw == KW_WHILE ? K_WHILE : K_REPEAT;
            *arg = mark(kw == KW_SOME ? 1 : 0, kw == KW_OPT ? 1 : -1, 1);
            pick = false;
            state = literal_level() ? S_AFTER_RULE : S_OPEN_LEVEL;
            return true;
        case KW_COPY: case KW_SET:
            // Both the target word and a rule behind it are needed. The index is left on the word,
            // so that S_OPEN_LEVEL steps from there to the rule.
            if (!next_is_word(rpos + 1) || rpos + 2 >= n) fire(ErrorId::script_parse_end, cur);
            *arg = rc[rpos + 1];
            rpos++;
            kind = kw == KW_COPY ? K_COPY : K_SET;
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        case KW_TO: case KW_THRU:
            // `to end` and `thru end` need no search and no level: the input goes straight to the
            // bound, so a part limit counts as the end.
            if (rpos + 1 < n && keyword_of(rc[rpos + 1]) == KW_END) {
                match = true;
                input->w1 = uint32_t(bound());
                rpos++;
                compute_end();
                state = S_AFTER_RULE;
                return event(words::_match);
            }
            kind = kw == KW_TO ? K_TO : K_THRU;
            *arg = mark(0, 0, 1);
            pick = false;
            state = literal_level() ? S_AFTER_RULE : S_OPEN_LEVEL;
            return true;
        case KW_BREAK:
            match = true;
            // The rest is left to later states: done makes S_LEVEL_DONE close the enclosing block,
            // and brk keeps finish_level from starting another round. break leaves match true, so
            // its round counts; reject sets it false, and the round is undone like a failed one.
            brk = done = true;
            state = S_LEVEL_DONE;
            return event(words::_match);
        case KW_REJECT:
            match = false;
            brk = done = true;
            state = S_LEVEL_DONE;
            return event(words::_match);
        case KW_FAIL:
            match = false;
            state = S_LEVEL_DONE;
            return event(words::_match);
        case KW_AHEAD: case KW_NOT:
            kind = kw == KW_AHEAD ? K_AHEAD : K_NOT;
            *arg = mark(0, 0, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        case KW_INTO: {
            if (cat != CAT_BLOCK) fire(ErrorId::script_parse_block, input);
            if (rpos + 1 >= n) fire(ErrorId::script_parse_end, cur);
            Cell r = rc[rpos + 1];
            if (type_of(r) == TYPE_WORD) r = *word::get(&r);
            if (type_of(r) != TYPE_BLOCK) fire(ErrorId::script_parse_end, &kw_word);
            // At the end there is no element to look at, so its type is taken as 0.
            const uint32_t et = end ? 0 : type_of(cells_of(input)[index()]);
            // An element that cannot be entered is a mismatch and not an error. The index moves
            // onto the rule block, so that a surrounding `opt` goes on behind it.
            if (end || !series::is_series(et) || et == TYPE_VECTOR || et == TYPE_IMAGE) {
                match = false;
                rpos++;
                state = S_AFTER_RULE;
                return event(words::_match);
            }
            check_limit();
            // The outer position waits in the rules stack's top entry.
            cells_of(rules_stack)[total(rules_stack) - 1].w1 = uint32_t(index());
            Cell* entry = series::alloc_tail(rules_stack);
            *entry = cells_of(input)[index()];
            *input = *entry;
            // Raised before compute_end, so that the part limit no longer applies to the inner
            // series.
            into_depth++;
            set_category();
            clamp_input();
            compute_end();
            kind = K_INTO;
            *arg = mark(0, 0, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        }
        case KW_END:
            match = end;
            state = S_AFTER_RULE;
            return event(words::_match);
        case KW_IF:
            if (rpos + 1 >= n || type_of(rc[rpos + 1]) != TYPE_PAREN) fire(ErrorId::script_parse_end, cur);
            rpos++;
            *cur = rc[rpos];
            eval_paren();
            // The value only decides the outcome. The input position is not advanced by the test
            // itself.
            match = truthy(*tmp);
            compute_end();
            state = S_AFTER_RULE;
            return event(words::_match);
        case KW_QUOTE:
            if (rpos + 1 >= n) fire(ErrorId::script_parse_end, cur);
            rpos++;
            *cur = rc[rpos];
            // S_MATCH takes cur as it is, without S_WORD or S_EVAL, so a quoted keyword, block or
            // integer is compared as a value.
            state = S_MATCH;
            return true;
        case KW_CASE: {
            if (!next_is_word(rpos + 1)) fire(ErrorId::script_parse_end, cur);
            const Cell w = rc[rpos + 1];
            // The former code travels in the level's argument and finish_level puts it back, so
            // nested `case` rules restore it step by step.
            const int32_t saved = op;
            op = truthy(*word::get(&w)) ? actions::STRICT_EQUAL : actions::EQUAL;
            rpos++;
            kind = K_CASE;
            *arg = mark(0, saved, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        }
        case KW_NONE:
            match = true;
            state = S_AFTER_RULE;
            return event(words::_match);
        case KW_REMOVE: {
            if (rpos + 1 >= n) fire(ErrorId::script_parse_end, cur);
            const Cell nx = rc[rpos + 1];
            if (type_of(nx) == TYPE_PATH) fire(ErrorId::script_parse_rule, &nx);
            if (names_input(nx, input)) {
                // With a word for a position in the input no rule is matched: the span between the
                // two positions goes, whichever comes first. With the word at 2 and the input at
                // 5, 3 values are removed and the input ends at 2.
                const int32_t here = index(), there = clamp(int32_t(word::get(&nx)->w1));
                remove_input(std::min(here, there), std::abs(here - there));
                rpos++;
                match = true;
                state = S_AFTER_RULE;
                return true;
            }
            kind = K_REMOVE;
            *arg = mark(0, 0, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        }
        case KW_INSERT: {
            int32_t p = rpos + 1;
            bool only = false;
            if (p < n && keyword_of(rc[p]) == KW_ONLY) {
                only = true;
                p++;
            }
            int32_t at_index = index();
            if (p < n && names_input(rc[p], input)) {
                at_index = clamp(int32_t(word::get(&rc[p])->w1));
                p++;
                if (p >= n) fire(ErrorId::script_parse_rule, &cells_of(rule)[p - 1]);
            }
            if (p >= n) fire(ErrorId::script_parse_end, &kw_word);
            rpos = p;
            const bool go_on = take_value(p);
            // The paren run for the value may have shortened the input, so the index taken earlier
            // is brought back into range, and the length to compare with is measured only now.
            at_index = clamp(at_index);
            const int32_t before = in_length();
            Cell* s = stack::push(input);
            s->w1 = uint32_t(at_index);
            const int32_t refs[] = {-1, only ? 2 : -1, -1};
            const Cell* args[] = {s, tmp};
            call_action(actions::insert, refs, args, 2);
            refresh();
            stack::top = s;
            const int32_t added = in_length() - before;
            // An insertion at or before the current index pushes the unmatched rest along: with
            // the input at 5, adding 3 values at index 2 or 5 gives 8. One further on leaves the
            // index alone.
            if (at_index <= index()) input->w1 = uint32_t(index() + added);
            clamp_input();
            clamp_rule();
            compute_end();
            match = true;
            state = S_AFTER_RULE;
            return go_on;
        }
        case KW_CHANGE: {
            int32_t p = rpos + 1;
            bool only = false;
            if (p < n && keyword_of(rc[p]) == KW_ONLY) {
                only = true;
                p++;
            }
            if (p >= n) fire(ErrorId::script_parse_rule, &kw_word);
            if (names_input(rc[p], input)) {
                // In this form the value follows the position word directly. `there` is clamped
                // again below, because the value may come from a paren that shortens the input.
                const int32_t there = clamp(int32_t(word::get(&rc[p])->w1));
                if (p + 1 >= n) fire(ErrorId::script_parse_end, &kw_word);
                rpos = p + 1;
                const bool go_on = take_value(p + 1);
                const int32_t here = index();
                const int32_t lo = std::min(here, clamp(there)), count = std::abs(here - clamp(there));
                replace(lo, count, only);
                // The input is left at the start of the new content, unlike the form with a rule,
                // which finish_level leaves behind it.
                input->w1 = uint32_t(lo);
                clamp_input();
                compute_end();
                match = true;
                state = S_AFTER_RULE;
                return go_on;
            }
            // The index goes back by one so that S_OPEN_LEVEL steps onto the rule. The value
            // behind the rule is read in finish_level, once the rule has matched.
            rpos = p - 1;
            kind = only ? K_CHANGE_ONLY : K_CHANGE;
            *arg = mark(0, 0, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        }
        case KW_COLLECT: {
            int32_t p = rpos + 1, last = rpos;
            int32_t mode = C_PLAIN, saved = 0;
            const uint8_t sub = p < n ? keyword_of(rc[p]) : uint8_t(KW_NO);
            if (sub == KW_SET || sub == KW_INTO || sub == KW_AFTER) {
                mode = sub == KW_SET ? C_SET : sub == KW_INTO ? C_INTO : C_AFTER;
                if (!next_is_word(p + 1)) fire(ErrorId::script_parse_end, &kw_word);
                Cell w = cells_of(rule)[p + 1];
                last = p + 1;
                if (mode == C_SET) {
                    // The word goes below the block that is pushed next; finish_collect looks for
                    // it there.
                    stack::push(&w);
                } else {
                    const Cell v = *word::get(&w);
                    const uint32_t vt = type_of(v);
                    // Only a target that can take the input's elements fits: a binary needs binary
                    // input, and text does not go with block input. The input's own buffer is
                    // refused too, because each keep would change the series being matched.
                    bool fits = series::is_series(vt) && vt != TYPE_VECTOR && vt != TYPE_IMAGE;
                    if (vt == TYPE_BINARY && cat != CAT_BINARY) fits = false;
                    if (string_like(vt) && cat == CAT_BLOCK) fits = false;
                    if (!fits) fire(ErrorId::script_parse_into_type);
                    if (v.w2 == input->w2) fire(ErrorId::script_parse_into_bad);
                    saved = int32_t(v.w1);
                    // The type on the pushed copy tells keep_value whether to insert or append.
                    // The other header bits and words stay, so the copy still leads to the same
                    // variable.
                    w.header = (w.header & ~CELL_TYPE_MASK) | (mode == C_INTO ? TYPE_GET_WORD : TYPE_REFINEMENT);
                    stack::push(&w);
                }
            }
            // Only these two modes gather into a new block. into and after write to the named
            // series itself, and their marker word is the target cell.
            if (mode == C_PLAIN || mode == C_SET) block::push_only(8);
            depth++;
            rpos = last;
            kind = K_COLLECT;
            *arg = mark(mode, saved, 1);
            pick = false;
            state = S_OPEN_LEVEL;
            return true;
        }
        case KW_KEEP: {
            // Without an open collect, the cell below the top would be a register and not a
            // target.
            if (depth == 0) fire(ErrorId::script_parse_keep);
            int32_t p = rpos + 1;
            bool picked = false;
            if (p < n && keyword_of(rc[p]) == KW_PICK) {
                picked = true;
                p++;
            }
            if (p >= n) fire(ErrorId::script_parse_end, &kw_word);
            if (type_of(rc[p]) == TYPE_PAREN) {
                // A paren's value is kept at once: no level is needed.
                rpos = p;
                *cur = rc[p];
                eval_paren();
                const bool go_on = event(words::_paren);
                // The paren has put the top back where it was, so the cell below it is still the
                // innermost target. The address is taken before v is pushed above it.
                Cell* target = stack::top - 1;
                Cell* v = stack::push(tmp);
                // pick spreads a block into single values from its position to its tail, and its
                // length is read again on each turn. Any other result is kept whole.
                if (picked && type_of(*v) == TYPE_BLOCK) {
                    Cell* e = stack::push(&UNSET_CELL);
                    for (int32_t i = int32_t(v->w1); i < total(v); i++) {
                        *e = cells_of(v)[i];
                        keep_value(target, e);
                    }
                } else {
                    keep_value(target, v);
                }
                stack::top = v;
                match = true;
                state = S_AFTER_RULE;
                return go_on;
            }
            // Back by one for S_OPEN_LEVEL. finish_level counts on this too: it finds the kept
            // rule at the level's saved index plus one.
            rpos = p - 1;
            kind = K_KEEP;
            pick = picked;
            *arg = mark(0, 0, 1);
            state = S_OPEN_LEVEL;
            return true;
        }
        default:
            break;
    }
    return true;
}


// State 3 for a keyword level on top: decides whether it goes on; when it is finished, drops it.
// Answers false when a trace callback stopped the parse.
bool Run::finish_level(State& state) {
    // Good for reading now, but a paren or an action can run a nested parse that moves the levels,
    // so values needed after such a call are copied first or fetched again.
    Cell* l = top_level();
    const int32_t k = int32_t(l[2].w2);
    // The input index at the level's opening, or at the start of the current round or try, cut
    // back into range in case the input has shrunk.
    const int32_t start = clamp(int32_t(l[1].w2));
    switch (k) {
        case K_REPEAT: case K_WHILE: {
            // n is the round just finished, counted from 1. With `2 4 rule`, a failure in round 4
            // means that 4 - 1 = 3 rounds matched, enough for the minimum of 2. If round 4
            // matches, n has reached the maximum, and the minimum of 2 is not above 4, so the
            // level matches as well.
            const int32_t min = int32_t(l[0].w1), max = int32_t(l[0].w2), n = int32_t(l[0].w3);
            bool more = match && (max < 0 || n < max);
            // Index and length must both be unchanged: a rule that consumes nothing but changes
            // the input's length still counts as progress.
            if (more && k == K_REPEAT && index() == int32_t(l[1].w2) && in_length() == int32_t(l[1].w3))
                more = false;  // no progress: the loop would never end
            // Cleared by the first repetition that sees it, so that a loop around this one is not
            // ended too.
            if (brk) {
                more = false;
                brk = false;
            }
            if (more) {
                // The mark moves on with each round, so a later failure goes back only to the
                // start of the round that failed.
                l[1].w2 = uint32_t(index());
                l[1].w3 = uint32_t(in_length());
                l[0].w3 = uint32_t(n + 1);
                // The saved index is one before the repeated rule, and S_NEXT steps onto it.
                rpos = int32_t(l[1].w1);
                state = S_NEXT;
                return event(words::_iterate);
            }
            if (match) {
                match = !(min > n);
            } else {
                match = n - 1 >= min || min == 0;
                input->w1 = uint32_t(start);  // a failed round consumes nothing
                compute_end();
            }
            break;
        }
        case K_TO: case K_THRU:
            if (match) {
                // to goes back to where the successful try began; thru stays behind the match.
                if (k == K_TO) input->w1 = uint32_t(start);
                compute_end();
                break;
            }
            {
                // What the failed try added to the input is passed over: otherwise a rule that
                // inserts and then fails would never reach the end.
                const int32_t grown = std::max(in_length() - int32_t(l[1].w3), 0);
                if (start >= bound() - grown) {
                    const int32_t r = int32_t(l[1].w1) + 1;
                    match = r < rlen && keyword_of(cells_of(rule)[r]) == KW_END;
                    input->w1 = uint32_t(start);
                    compute_end();
                    break;
                }
                // Retry the rule one element further on.
                const int32_t next = start + 1 + grown;
                // With a start of 4 and 2 elements added by the failed try, the next one begins at
                // 4 + 1 + 2 = 7.
                input->w1 = uint32_t(next);
                l[1].w2 = uint32_t(next);
            }
            // Measured again so that the next try's growth is counted on its own.
            l[1].w3 = uint32_t(in_length());
            rpos = int32_t(l[1].w1);
            compute_end();
            match = true;
            state = S_NEXT;
            return event(words::_pop) && event(words::_iterate);
        case K_COPY: case K_SET:
            // The word is assigned only on a match and otherwise keeps its value. For an empty
            // match copy takes a part of length 0 while set gives none; for a longer one set takes
            // just the first element.
            if (match) {
                Cell* w = stack::push(&l[0]);
                Cell* v = stack::push(&NONE_CELL);
                const int32_t n = index() - start;
                if (k == K_COPY)
                    copy_part(start, std::max(n, 0), v);
                else if (n > 0)
                    *v = element(start);
                word::set(w, v);
                refresh();
                stack::top = w;
            }
            break;
        case K_NOT:
            // The outcome is turned round and the input goes back either way, so `not` consumes
            // nothing.
            match = !match;
            input->w1 = uint32_t(start);
            compute_end();
            break;
        case K_INTO: {
            // The block must match, use up the inner series and run to its own tail. S_CLOSE_BLOCK
            // set block_end when that block closed.
            const bool ok = match && index() >= in_length() && block_end;
            // Cutting off the inner entry brings the outer series to the top of the rules stack,
            // with the index stored there when the inner one was entered.
            block::cut_at(rules_stack, uint32_t(total(rules_stack) - 1));
            *input = cells_of(rules_stack)[total(rules_stack) - 1];
            into_depth--;
            set_category();
            clamp_input();
            // Success steps over the nested series as one element; failure leaves the outer index
            // on it.
            if (ok) input->w1 = uint32_t(std::min(index() + 1, in_length()));
            match = ok;
            compute_end();
            break;
        }
        case K_REMOVE:
            if (match) {
                remove_input(start, index() - start);
            }
            break;
        case K_COLLECT: {
            // Copied because setting a word or keeping a value can run code that moves the levels.
            const Cell a = l[0];
            finish_collect(a);
            break;
        }
        case K_KEEP: {
            if (!match) break;
            const bool picked = l[2].w3 != 0;
            Cell* target = stack::top - 1;
            // When the kept rule is a copy, its word's value is kept.
            const int32_t r = int32_t(l[1].w1) + 1;
            if (r + 1 < rlen && keyword_of(cells_of(rule)[r]) == KW_COPY) {
                Cell* v = stack::push(word::get(&cells_of(rule)[r + 1]));
                keep_value(target, v);
                stack::top = v;
            } else {
                keep_matched(target, start, picked);
            }
            break;
        }
        case K_AHEAD:
            input->w1 = uint32_t(start);
            compute_end();
            break;
        case K_CHANGE: case K_CHANGE_ONLY: {
            // The value after the rule is passed over whatever the match.
            const int32_t p = rpos + 1;
            // The rule ends at rpos and the value must follow it. Moving the index onto the value
            // makes S_NEXT go on behind it, also when the rule failed.
            if (p >= rlen) fire(ErrorId::script_parse_end, words::_change);
            rpos = p;
            if (!match) break;
            if (!take_value(p)) return false;
            // Read from the level again, since the value's paren may have moved the levels or
            // shortened the input.
            const int32_t s0 = clamp(int32_t(top_level()[1].w2));
            const int32_t n = std::max(index() - s0, 0);
            const int32_t before = in_length();
            replace(s0, n, k == K_CHANGE_ONLY);
            // Ends behind the new content: with s0 = 4, 2 matched values replaced by 5 make the
            // input 3 longer, and 4 + 3 + 2 = 9.
            input->w1 = uint32_t(s0 + (in_length() - before + n));
            clamp_input();
            clamp_rule();
            compute_end();
            break;
        }
        case K_CASE:
            op = int32_t(l[0].w2);
            break;
        default:
            break;
    }
    state = S_AFTER_RULE;
    // Reported while the level is still in place, so that the callback finds it in its copy.
    if (!event(words::_pop)) return false;
    // With this level gone, S_AFTER_RULE looks at the one below, so stacked keywords such as `copy
    // x some rule` finish from the inside out.
    drop_level();
    return true;
}

// Each turn handles one state and picks the next. A trace callback's refusal leads to S_STOP, and
// the interrupt check runs once a turn, so a long loop over many rounds can still be broken off.
void Run::execute(State state) {
    for (;;) {
        interrupt::check();
        switch (state) {
            case S_OPEN_BLOCK: {
                check_limit();
                Cell* l = grow3();
                l[0] = NONE_CELL;
                l[1] = mark(rpos, index(), in_length());
                l[2] = *rule;
                *rule = *cur;
                rlen = total(rule);
                // One before the block's position, for S_NEXT to step onto the first rule: a block
                // passed at position 3 starts with 2 here.
                rpos = int32_t(rule->w1) - 1;
                match = true;
                compute_end();
                state = S_NEXT;
                if (!event(words::_push)) state = S_STOP;
                break;
            }
            case S_CLOSE_BLOCK: {
                if (!event(words::_pop)) {
                    state = S_STOP;
                    break;
                }
                // The last three cells are the outermost block's level; they stay until run cuts
                // the stack.
                if (levels_length() - sbase == 3) {
                    state = S_FINISH;
                    break;
                }
                // Has to be taken before the outer rule and its index come back.
                block_end = rpos >= rlen;
                Cell* l = top_level();
                rpos = int32_t(l[1].w1);
                *rule = l[2];
                rlen = total(rule);
                drop_level();
                // A keyword level right below takes the outcome. Otherwise the block was one rule
                // of the outer block, which goes on or tries its next alternative.
                state = kind_on_top() ? S_LEVEL_DONE : match ? S_NEXT : S_ALTERNATIVE;
                break;
            }
            case S_OPEN_LEVEL: {
                check_limit();
                Cell* l = grow3();
                l[0] = *arg;
                l[1] = mark(rpos, index(), in_length());
                l[2] = Cell{TYPE_KIND, 0, uint32_t(kind), pick ? 1u : 0u};
                // Steps from the keyword, or from the last word or number that belongs to it, to
                // its rule. The mark above keeps the earlier index, from which finish_level starts
                // the rule again.
                if (rpos < rlen) rpos++;
                no_rule = rpos >= rlen;
                if (!no_rule) {
                    *cur = cells_of(rule)[rpos];
                    via_word = false;
                }
                state = S_LEVEL_RULE;
                if (!event(words::_push)) state = S_STOP;
                break;
            }
            case S_LEVEL_DONE:
                if (!kind_on_top()) {
                    // After break or reject, the block that holds the word closes without running
                    // its remaining rules.
                    if (done) {
                        done = false;
                        state = S_CLOSE_BLOCK;
                    } else {
                        state = S_NEXT;
                    }
                    break;
                }
                if (!finish_level(state)) state = S_STOP;
                break;
            case S_AFTER_RULE:
                // A keyword level on top means that the rule just finished was its operand, so the
                // level decides what a match or a failure leads to.
                state = kind_on_top() ? S_LEVEL_DONE : match ? S_NEXT : S_ALTERNATIVE;
                break;
            case S_EVAL: {
                const uint32_t t = type_of(*cur);
                switch (t) {
                    case TYPE_WORD:
                        // A word whose value is again a word is not followed further.
                        if (via_word) fire(ErrorId::script_parse_rule, cur);
                        state = S_WORD;
                        break;
                    case TYPE_BLOCK:
                        state = S_OPEN_BLOCK;
                        break;
                    case TYPE_DATATYPE: case TYPE_TYPESET: {
                        if (cat == CAT_STRING) fire(ErrorId::script_parse_unsupported);
                        if (end) {
                            match = false;
                        } else if (cat == CAT_BINARY) {
                            match = match_datatype_binary();
                        } else {
                            const uint32_t vt = type_of(cells_of(input)[index()]);
                            match = t == TYPE_DATATYPE ? cur->w1 == vt : typeset::has(cur, vt);
                        }
                        // S_ADVANCE then takes the one element, or the last byte of a scanned
                        // token.
                        state = match ? S_ADVANCE : S_AFTER_RULE;
                        if (!event(words::_match)) state = S_STOP;
                        break;
                    }
                    case TYPE_SET_WORD: {
                        // The word receives the input at its current position, which a get-word or
                        // a remove, insert or change rule can use later. Nothing is consumed, and
                        // match stays as it was.
                        Cell* w = stack::push(cur);
                        word::set(w, input);
                        refresh();
                        stack::top = w;
                        state = S_NEXT;
                        break;
                    }
                    case TYPE_GET_WORD: {
                        const Cell* v = word::get(cur);
                        // Only a position in the same buffer is accepted. The input may move
                        // forwards or back by this, but not into another series.
                        if (type_of(*v) != type_of(*input) || v->w2 != input->w2)
                            fire(ErrorId::script_parse_invalid_ref, cur);
                        input->w1 = v->w1;
                        clamp_input();
                        compute_end();
                        match = true;
                        state = S_AFTER_RULE;
                        break;
                    }
                    case TYPE_INTEGER: {
                        const Cell count = *cur;
                        const int32_t lo = int32_t(cur->w2);
                        if (lo < 0) fire(ErrorId::script_out_of_range, cur);
                        int32_t hi = lo;
                        const int32_t n = rlen;
                        // A second number makes a range, and it may come from a word: `2 n rule`
                        // with n set to 5 means 2 to 5. In `2 digit`, where the word holds no
                        // integer, the word is itself the rule.
                        if (rpos + 1 < n) {
                            Cell nx = cells_of(rule)[rpos + 1];
                            if (type_of(nx) == TYPE_WORD && keyword_of(nx) == KW_NO) nx = *word::get(&nx);
                            if (type_of(nx) == TYPE_INTEGER) {
                                hi = int32_t(nx.w2);
                                rpos++;
                            }
                        }
                        if (rpos + 1 >= n) fire(ErrorId::script_parse_rule, &count);
                        if (hi < 0) {
                            const Cell h{TYPE_INTEGER, 0, uint32_t(hi), 0};
                            fire(ErrorId::script_out_of_range, &h);
                        }
                        if (hi < lo) fire(ErrorId::script_parse_rule, &count);
                        // No repetitions are wanted, so the input is not looked at. The index
                        // steps onto the rule, and S_NEXT goes on behind it.
                        if (hi == 0) {
                            rpos++;  // the rule is passed over
                            state = S_AFTER_RULE;
                            break;
                        }
                        kind = K_REPEAT;
                        *arg = mark(lo, hi, 1);
                        pick = false;
                        state = S_OPEN_LEVEL;
                        break;
                    }
                    case TYPE_PAREN:
                        eval_paren();
                        compute_end();
                        state = S_AFTER_RULE;
                        if (!event(words::_paren)) state = S_STOP;
                        break;
                    case TYPE_PATH: case TYPE_SET_PATH: case TYPE_GET_PATH:
                        fire(ErrorId::script_parse_rule, cur);
                    default:
                        state = S_MATCH;
                        break;
                }
                break;
            }
            case S_ADVANCE:
                input->w1++;
                clamp_input();
                compute_end();
                state = S_AFTER_RULE;
                break;
            case S_NEXT:
                rpos++;
                if (rpos >= rlen) {
                    state = kind_on_top() ? S_LEVEL_DONE : S_CLOSE_BLOCK;
                    break;
                }
                *cur = cells_of(rule)[rpos];
                // Both flags tell how the current value was fetched, so they start over with each
                // rule.
                via_word = false;
                direct = false;
                state = type_of(*cur) == TYPE_WORD ? S_WORD : S_EVAL;
                if (!event(words::_fetch)) state = S_STOP;
                break;
            case S_MATCH:
                match = match_here();
                compute_end();
                state = S_AFTER_RULE;
                if (!event(words::_match)) state = S_STOP;
                break;
            case S_LEVEL_RULE: {
                const int32_t k = int32_t(top_level()[2].w2);
                if (no_rule) {
                    if (k == K_TO || k == K_THRU || k == K_NOT || k == K_REMOVE || k == K_WHILE ||
                        k == K_COLLECT || k == K_KEEP || k == K_AHEAD)
                        parse_end_for_kind(k);
                    match = true;
                    state = S_AFTER_RULE;
                    break;
                }
                no_rule = false;
                const uint32_t t = type_of(*cur);
                if (t == TYPE_BLOCK) {
                    state = S_OPEN_BLOCK;
                } else if (t == TYPE_WORD) {
                    // Under most kinds a word comes back here once its value is known, so a word
                    // naming a literal gets the same dedicated loop as the literal itself. Under
                    // collect and keep the value goes on to S_EVAL.
                    direct = !(k == K_COLLECT || k == K_KEEP);
                    state = S_WORD;
                } else if (t == TYPE_INTEGER || t == TYPE_PAREN || t == TYPE_TYPESET || t == TYPE_DATATYPE) {
                    state = S_EVAL;
                } else if (k == K_TO || k == K_THRU) {
                    // The search makes all the tries itself, so the level is dropped here and does
                    // not pass through finish_level. The repetition branch below does the same.
                    match = search(k == K_THRU);
                    const int32_t l = effective_limit();
                    if (!match && l >= 0 && index() > l) match = true;
                    compute_end();
                    state = S_AFTER_RULE;
                    if (!event(words::_match) || !event(words::_pop)) {
                        state = S_STOP;
                        break;
                    }
                    drop_level();
                } else if (k == K_REPEAT || k == K_WHILE) {
                    const Cell a = top_level()[0];
                    match = repeat_value(int32_t(a.w1), int32_t(a.w2)) || a.w1 == 0;
                    compute_end();
                    state = S_AFTER_RULE;
                    if (!event(words::_match) || !event(words::_pop)) {
                        state = S_STOP;
                        break;
                    }
                    drop_level();
                } else {
                    state = S_EVAL;
                }
                break;
            }
            case S_ALTERNATIVE: {
                // The level on top is the block's own, and its mark holds the index where the
                // block began, so the next alternative starts from there again.
                input->w1 = uint32_t(clamp(int32_t(top_level()[1].w2)));
                compute_end();
                const int32_t n = rlen;
                int32_t found = -1;
                const Cell* rc = cells_of(rule);
                // Searching from the failed rule onwards leaves out the alternatives already
                // tried. In `["a" | "b" | "c"]` a failure of "b" at index 2 finds the bar at 3,
                // and S_NEXT goes on to 4.
                for (int32_t i = std::max(rpos, 0); i < n; i++) {
                    if (keyword_of(rc[i]) == KW_PIPE) {
                        found = i;
                        break;
                    }
                }
                if (found < 0) {
                    match = false;
                    state = S_CLOSE_BLOCK;
                } else {
                    rpos = found;
                    match = true;
                    state = S_NEXT;
                }
                break;
            }
            case S_WORD: {
                const uint8_t kw = keyword_of(*cur);
                if (kw == KW_NO || kw == KW_ONLY || kw == KW_PICK || kw == KW_AFTER) {
                    const Cell* v = word::get(cur);
                    if (type_of(*v) == TYPE_UNSET) fire(ErrorId::script_parse_rule, cur);
                    *cur = *v;
                    via_word = true;
                    if (direct) {
                        direct = false;
                        // A word found as the value of an operand word is matched as a literal;
                        // S_EVAL would raise an error for it.
                        state = type_of(*cur) == TYPE_WORD ? S_MATCH : S_LEVEL_RULE;
                    } else {
                        state = S_EVAL;
                    }
                    break;
                }
                direct = false;
                if (!keyword(kw, state)) state = S_STOP;
                break;
            }
            case S_FINISH: {
                // Success needs a match, the rules run to their tail and the input at its bound:
                // `["a"]` on "ab" matches the rule but stops at 1 of 2, so it fails.
                const bool reached = rpos >= rlen;
                bool ok = match && reached;
                if (ok && total(rules_stack) - rbase == 1) ok = index() >= bound();
                match = ok;
                // match is final before the event, so the callback sees the parse's outcome; its
                // answer no longer matters.
                event(words::_end);
                return;
            }
            case S_STOP:
            case S_EXIT:
                return;
        }
    }
}

}  // namespace

void run(Cell* input_arg, Cell* rules_arg, int32_t compare, int32_t limit, Cell* callback_arg) {
    // The answer goes into the frame's first argument cell, and it is written only after the
    // arguments have been copied or read.
    Cell* answer = stack::arguments;
    // A part that ends at the position: the rules do not run.
    if (limit != natives::NO_LIMIT && limit <= int32_t(input_arg->w1)) {
        // No element is left for the rules to match, so the answer is true only when the series
        // stands at its tail too.
        const bool empty = series::length_from_head(input_arg) == 0;
        *answer = Cell{TYPE_LOGIC, empty ? 1u : 0u, 0, 0};
        stack::top = answer + 1;
        return;
    }
    Run r;
    // A copy on the data stack, so the position of the caller's cell does not move with the
    // matching.
    r.input = stack::push(input_arg);
    r.rule = stack::push(rules_arg);
    // S_OPEN_BLOCK opens the block in cur, so the outermost rules start in the same way as a
    // nested block.
    r.cur = stack::push(rules_arg);
    r.tmp = stack::push(&UNSET_CELL);
    r.arg = stack::push(&UNSET_CELL);
    r.callback = stack::push(callback_arg);
    // Has to be the last register pushed, because finish_collect knows the outermost collect by
    // its block lying at result + 1.
    r.result = stack::push(&UNSET_CELL);
    r.tracing = type_of(*r.callback) == TYPE_FUNCTION;
    r.op = compare;
    r.limit = limit == natives::NO_LIMIT ? -1 : limit;
    series::length_from_head(r.input);  // a position past the tail comes back to it
    r.set_category();
    // A parse inside an action or callback of another one works above that one's cells.
    r.sbase = r.slen = total(state_stack);
    r.rbase = total(rules_stack);
    try {
        r.check_limit();
        *series::alloc_tail(rules_stack) = *r.input;
        r.rpos = int32_t(r.rule->w1) - 1;
        r.match = true;
        r.refresh();
        r.execute(S_OPEN_BLOCK);
    } catch (const Unwind&) {
        // An unwind can leave the engine at any depth. Both stacks are cut back to their bases
        // before it travels on, or a parse around this one would find foreign levels on top of its
        // own.
        block::cut_at(state_stack, uint32_t(r.sbase));
        block::cut_at(rules_stack, uint32_t(r.rbase));
        throw;
    }
    block::cut_at(state_stack, uint32_t(r.sbase));
    block::cut_at(rules_stack, uint32_t(r.rbase));
    *answer = r.collected ? *r.result : Cell{TYPE_LOGIC, r.match ? 1u : 0u, 0, 0};
    stack::top = answer + 1;
}

void init() {
    // Both stacks are blocks in root cells, so they stay alive between parses, and run only
    // appends to them and cuts them back.
    rules_stack = root::append();
    block::make_at(rules_stack, 8);
    state_stack = root::append();
    block::make_at(state_stack, 100);
    const std::pair<int32_t, Keyword> names[] = {
        {words::any, KW_ANY}, {words::break_, KW_BREAK}, {words::copy, KW_COPY},
        {words::end, KW_END}, {words::fail, KW_FAIL}, {words::into, KW_INTO},
        {words::opt, KW_OPT}, {words::not_, KW_NOT}, {words::quote, KW_QUOTE},
        {words::case_, KW_CASE}, {words::reject, KW_REJECT}, {words::set, KW_SET},
        {words::skip, KW_SKIP}, {words::some, KW_SOME}, {words::thru, KW_THRU},
        {words::to, KW_TO}, {words::none, KW_NONE}, {words::pipe, KW_PIPE},
        {words::if_, KW_IF}, {words::remove, KW_REMOVE}, {words::while_, KW_WHILE},
        {words::insert, KW_INSERT}, {words::only, KW_ONLY}, {words::collect, KW_COLLECT},
        {words::keep, KW_KEEP}, {words::pick, KW_PICK}, {words::ahead, KW_AHEAD},
        {words::after, KW_AFTER}, {int32_t(words::_change->w2), KW_CHANGE},
    };
    for (const auto& [sym, kw] : names) {
        // The table is indexed by canonical id, because keyword_lookup resolves a word's symbol in
        // the same way before it reads the table.
        const int32_t id = symbol::resolve(sym);
        if (size_t(id) >= keyword_table.size()) keyword_table.resize(size_t(id) + 1, KW_NO);
        keyword_table[size_t(id)] = kw;
    }
    natives::parse_run = run;
}

}  // namespace zem::parse
