/*
 * Checks the specs of functions, builds function values and fills in their frames on the data
 * stack. In make, validate turns the spec into header flags, and build then makes the context, the
 * body copy and the extension block and ties them together in one cell. collect_locals rewrites a
 * spec in place, while count_local_slots, push_absent_refinement and complete_frame deal with the
 * stack slots that a spec's words stand for. Names are compared by resolved symbol throughout.
 * Work in progress lives in data-stack cells, and blocks are reached by node and index after calls
 * that may allocate, because cells can move.
 */
#include "datatypes/function.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::function {

namespace {

Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }
// Counts from the head of the buffer, not from a cell's index, so a block's w1 can be compared
// with it directly.
uint32_t total(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}
// Lowers the index inside the given cell itself. With w1 at 7 over 3 cells it becomes 3, and a
// loop from w1 to the total then runs no times.
uint32_t clamp(Cell* block) {
    const uint32_t n = total(block->w2);
    if (block->w1 > n) block->w1 = n;
    return block->w1;
}

// Spellings that resolve to one symbol count as the same name wherever this is used.
int32_t canon(const Cell& word) { return symbol::resolve(int32_t(word.w2)); }

bool argument_word(uint32_t t) { return t == TYPE_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD; }
// The kinds that name a slot of the function's context.
bool slot_word(uint32_t t) { return argument_word(t) || t == TYPE_REFINEMENT; }

// The whole text is handed on even when it exceeds the budget, so the answer can be negative.
int32_t append_text(Cell* buffer, const char* text, uint32_t n, int32_t budget) {
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

// Entries of an argument's type block: datatypes, typesets, or words holding one of these or a
// word (a class name).
void check_type_block(const Cell& types) {
    // An empty type block, or one whose index is at its end, passes.
    for (uint32_t j = types.w1; j < total(types.w2); j++) {
        const Cell* entry = cells_of(types.w2) + j;
        switch (type_of(*entry)) {
            case TYPE_DATATYPE: case TYPE_TYPESET:
                break;
            case TYPE_WORD: {
                // The word is looked up one level only: when its value is again a word, that
                // second word is accepted without being looked up. Unset is tested first so that
                // it gives no-value and not invalid-type-spec.
                const Cell* v = word::get(entry);
                const uint32_t t = type_of(*v);
                if (t == TYPE_UNSET) fire(ErrorId::script_no_value, entry);
                if (t != TYPE_DATATYPE && t != TYPE_TYPESET && t != TYPE_WORD)
                    fire(ErrorId::script_invalid_type_spec, entry);
                break;
            }
            default:
                fire(ErrorId::script_invalid_type_spec, entry);
        }
    }
}

// --- collect-locals

struct Collected {
    // Pushed before ignore, so that dropping ignore from the stack leaves this block on top.
    Cell* result;  // the words collected
    Cell* ignore;  // the names the spec holds, as words
    std::unordered_set<int32_t> names;  // their symbols and those collected
};

// The insertion into names is also the test: a name from the spec, or one collected before, is
// already there and adds nothing. A set-word is stored as a plain word with its other three fields
// kept.
void add(Collected& c, const Cell& word) {
    if (!c.names.insert(canon(word)).second) return;
    // Copied once, before anything allocates: append_copy keeps its own copy where the collector
    // sees it.
    const Cell w{TYPE_WORD, word.w1, word.w2, word.w3};
    block::append_copy(c.result, &w);
}

// Set-words and loop words of a block and of the blocks and parens in it. A block met again
// inside itself is not walked twice.
void walk(Cell* block, Collected& c) {
    if (cycles::find(block->w2)) return;
    // Registers this block for the length of the call, which is what the find above looks for in
    // the nested calls.
    cycles::Guard guard(block->w2);
    const int32_t foreach = symbol::resolve(words::foreach);
    const int32_t remove_each = symbol::resolve(words::remove_each);
    const int32_t repeat = symbol::resolve(words::repeat);
    for (uint32_t i = block->w1; i < total(block->w2); i++) {
        // A copy, not a reference: add may allocate and move the cells. For the same reason the
        // block is reached through its node on every pass.
        const Cell item = cells_of(block->w2)[i];
        switch (type_of(item)) {
            case TYPE_SET_WORD:
                add(c, item);
                break;
            case TYPE_WORD: {
                const int32_t s = canon(item);
                const bool each = s == foreach || s == remove_each;
                // A loop word at the end of the block has nothing after it to collect.
                if ((!each && s != repeat) || i + 1 >= total(block->w2)) break;
                const Cell next = cells_of(block->w2)[i + 1];
                // Only the first item after the loop word is looked at, and the outer loop still
                // visits it next. In `foreach x: ...` the x: is met twice, and the names set drops
                // the second.
                if (type_of(next) == TYPE_WORD || type_of(next) == TYPE_SET_WORD) {
                    add(c, next);
                } else if (each && type_of(next) == TYPE_BLOCK) {
                    // The block of loop words goes through a stack cell because add may allocate
                    // while it is being read.
                    Cell* names = stack::push(&next);
                    for (uint32_t k = names->w1; k < total(names->w2); k++) {
                        const Cell w = cells_of(names->w2)[k];
                        if (argument_word(type_of(w))) add(c, w);
                    }
                    stack::top = names;
                }
                break;
            }
            case TYPE_BLOCK: case TYPE_PAREN: {
                // Pushed so that the nested walk reads a stack cell, then popped, which keeps the
                // stack level even at each depth.
                Cell* inner = stack::push(&item);
                walk(inner, c);
                stack::top = inner;
                break;
            }
            default:
                break;
        }
    }
}

// Only a node is at hand here, so a block cell at index 0 is made for it and held on the stack
// while it is molded.
int32_t mold_block_of(Off node, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                      int32_t budget, int32_t indent) {
    const Cell b{TYPE_BLOCK, 0, node, 0};
    Cell* pushed = stack::push(&b);
    budget = block::mold(pushed, buffer, only, all, flat, part, budget, indent);
    stack::top = pushed;
    return budget;
}

}  // namespace

// Walks the spec once with two states: returned after `return:`, locals after /local. They decide
// what may still follow. The spec cell is const, so its index is limited in a local variable and
// not by clamp.
uint32_t validate(const Cell* spec) {
    const Off s = spec->w2;
    const uint32_t n = total(s);
    const uint32_t head = spec->w1 > n ? n : spec->w1;
    // Answers 0 past the end, so looking one or two items ahead needs no bounds check. Where the
    // end is acceptable but 0 would fail a test, the code below checks the index as well.
    auto type_at = [&](uint32_t k) { return k < n ? type_of(cells_of(s)[k]) : 0u; };
    auto bad = [&]() { fire(ErrorId::script_bad_func_def, spec); };
    const int32_t local = canon(*words::ref_local);
    const int32_t return_ = symbol::resolve(words::return_);

    uint32_t flags = 0;
    uint32_t i = head;
    // Only the first item can be an attribute block. Words in it other than the two tested are
    // accepted and set no flag.
    if (type_at(i) == TYPE_BLOCK) {  // attributes
        const Cell attributes = cells_of(s)[i];
        for (uint32_t j = attributes.w1; j < total(attributes.w2); j++) {
            const Cell& a = cells_of(attributes.w2)[j];
            if (type_of(a) != TYPE_WORD) bad();
            if (canon(a) == symbol::resolve(words::trace)) flags |= FLAG_TRACE;
            if (canon(a) == symbol::resolve(words::no_trace)) flags |= FLAG_NO_TRACE;
        }
        i++;
    }
    bool returned = false, locals = false;
    while (i < n) {
        const Cell c = cells_of(s)[i];
        const uint32_t t = type_of(c);
        switch (t) {
            case TYPE_WORD: case TYPE_GET_WORD: case TYPE_LIT_WORD:
                if (locals && t != TYPE_WORD) bad();
                // The type block comes before the doc string: `x [integer!] "text"` passes, `x
                // "text" [integer!]` does not.
                if (type_at(i + 1) == TYPE_STRING && type_at(i + 2) == TYPE_BLOCK) bad();
                // After `return:` only /local opens the way for further words.
                if (returned && !locals) bad();
                if (type_at(i + 1) == TYPE_BLOCK) {
                    check_type_block(cells_of(s)[i + 1]);
                    // Steps over the type block; the step at the end of the loop then passes the
                    // word. A block left to the switch itself would end in the default case.
                    i++;
                }
                break;
            case TYPE_SET_WORD:
                // The one set-word allowed is `return:`, once at most and before /local.
                if (canon(c) != return_ || returned || locals) bad();
                returned = true;
                if (type_at(i + 1) != TYPE_BLOCK) bad();
                // The end of the spec, a refinement or a doc string may follow the type block of
                // `return:`.
                if (i + 2 < n && type_at(i + 2) != TYPE_REFINEMENT && type_at(i + 2) != TYPE_STRING) bad();
                i++;
                break;
            case TYPE_REFINEMENT: {
                // A second /local gets through here and is caught below as a name given twice.
                if (canon(c) == local)
                    locals = true;
                else if (locals || returned)
                    bad();
                const uint32_t next = type_at(i + 1);
                // A refinement takes no type block, so a block right after it is refused.
                if (i + 1 < n && !slot_word(next) && next != TYPE_SET_WORD && next != TYPE_STRING) bad();
                break;
            }
            case TYPE_STRING:
                break;  // a doc string
            default:
                bad();
        }
        i++;
    }
    // The name given twice whose first use comes first is reported, at its second use. Sorting
    // the names keeps this n log n for specs of any size.
    struct Use {
        int32_t symbol;
        uint32_t at;
    };
    std::vector<Use> uses;
    for (uint32_t k = head; k < n; k++) {
        const Cell& c = cells_of(s)[k];
        // Set-words are left out, so `return:` does not clash with an argument called return. An
        // argument and a refinement of the same name do clash.
        if (slot_word(type_of(c))) uses.push_back({canon(c), k});
    }
    // The sort has to be stable: equal symbols then stay in spec order, so that of two neighbours
    // the left one is the earlier use.
    std::stable_sort(uses.begin(), uses.end(),
                     [](const Use& x, const Use& y) { return x.symbol < y.symbol; });
    // For `[a b b a]` the uses are a at 0 and 3, b at 1 and 2. The first use of a comes earliest,
    // so second ends as 3 and the last a is reported, although b repeats sooner.
    uint32_t first = n, second = n;
    for (size_t k = 1; k < uses.size(); k++) {
        if (uses[k].symbol != uses[k - 1].symbol) continue;
        if (k >= 2 && uses[k - 2].symbol == uses[k].symbol) continue;  // not the second use
        if (uses[k - 1].at < first) {
            first = uses[k - 1].at;
            second = uses[k].at;
        }
    }
    if (second < n) fire(ErrorId::script_dup_vars, cells_of(s) + second);
    return flags;
}

// With the spec `[a /extern b /local c]` and the body `[b: 1 c: 2 d: 3]`, the spec is cut to
// `[a]`, c is kept as a declared local, b is ignored and d is collected. The spec ends as `[a
// /local c d]` and the answer holds c and d.
Cell* collect_locals(Cell* spec, Cell* body) {
    const int32_t local = canon(*words::ref_local);
    const int32_t extern_ = canon(*words::ref_extern);
    Collected c{block::push_only(8), nullptr, {}};
    // Cloned before the cut below, so that the names after /extern are still known when the body
    // is walked.
    c.ignore = block::clone(spec, false, false);

    // /extern: the words after it are not collected; locals declared after them are kept.
    bool has_extern = false;
    for (uint32_t i = clamp(spec); i < total(spec->w2); i++) {
        const Cell item = cells_of(spec->w2)[i];
        if (!slot_word(type_of(item)) && type_of(item) != TYPE_SET_WORD) continue;
        if (canon(item) != extern_) continue;
        // An argument or set-word called extern that comes first ends the search too, and the spec
        // is then left uncut.
        if (type_of(item) == TYPE_REFINEMENT) {
            has_extern = true;
            uint32_t j = i + 1;
            while (j < total(spec->w2) && type_of(cells_of(spec->w2)[j]) == TYPE_WORD) j++;
            if (j < total(spec->w2) && type_of(cells_of(spec->w2)[j]) == TYPE_REFINEMENT &&
                canon(cells_of(spec->w2)[j]) == local) {
                // These words bypass add. Their names enter the set through the ignore block
                // below, so the walk does not collect them again.
                for (uint32_t k = j; k < total(spec->w2); k++) {
                    const Cell w = cells_of(spec->w2)[k];
                    if (type_of(w) == TYPE_WORD) block::append_copy(c.result, &w);
                }
            }
            block::cut_at(spec, i);
        }
        break;  // only the first match counts
    }

    for (uint32_t i = 0; i < total(c.ignore->w2); i++) {
        Cell* item = cells_of(c.ignore->w2) + i;
        switch (type_of(*item)) {
            case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD: case TYPE_REFINEMENT:
                // Changes the clone only; the spec keeps its own word kinds.
                cell::set_type(item, TYPE_WORD);
                break;
            case TYPE_WORD: case TYPE_BLOCK: case TYPE_STRING:
                break;
            default:
                if (has_extern) fire(ErrorId::script_bad_func_extern, item);
        }
        if (type_of(*item) == TYPE_WORD) c.names.insert(canon(*item));
    }

    walk(body, c);

    // With nothing collected, no /local is added to the spec.
    if (total(c.result->w2) != 0) {
        bool has_local = false;
        for (uint32_t i = clamp(spec); i < total(spec->w2); i++) {
            const Cell& item = cells_of(spec->w2)[i];
            if (type_of(item) == TYPE_REFINEMENT && canon(item) == local) has_local = true;
        }
        if (!has_local) block::append_copy(spec, words::ref_local);
        // The body may set a word called local. It is taken out of the result, since the spec now
        // holds /local and the name would otherwise stand there twice.
        for (uint32_t i = 0; i < total(c.result->w2); i++) {
            if (canon(cells_of(c.result->w2)[i]) != local) continue;
            series::cut_range(c.result, i, 1);
            break;
        }
        for (uint32_t i = 0; i < total(c.result->w2); i++) {
            const Cell w = cells_of(c.result->w2)[i];
            block::append_copy(spec, &w);
        }
    }
    // Drops the ignore block and leaves the result block as the top cell.
    stack::top = c.ignore;
    return c.result;
}

bool building_library = false;

namespace {

// Marks the blocks and parens of a library function's body, deeply, as library code. A buffer
// already marked is not walked again (a body may share a block).
void mark_library_code(const Cell* block) {
    // The flag is set before going deeper, so a block that contains itself ends the recursion. The
    // walk starts at the buffer's head whatever the cell's index, because the flag belongs to the
    // whole buffer.
    SeriesBuffer* b = buffer_of(block->w2);
    if (b->flags & SERIES_LIBRARY) return;
    b->flags |= SERIES_LIBRARY;
    for (uint32_t i = 0; i < total(block->w2); i++) {
        const Cell& c = cells_of(block->w2)[i];
        if (type_of(c) == TYPE_BLOCK || type_of(c) == TYPE_PAREN) mark_library_code(&c);
    }
}

}  // namespace

Off build(const Cell* spec, const Cell* body, Off context, int32_t entry, Off defining,
          uint32_t flags) {
    if (building_library) flags |= FLAG_LIBRARY;
    // The given context nodes are held in locals across allocations.
    collector::NodesPinned pinned;
    Cell* base = stack::top;
    Cell* s = stack::push(spec);
    // The function cell stores the spec's node but no index, so a spec that starts further on must
    // be cloned to begin at 0. The clone then takes over the slot of the original.
    if (clamp(s) != 0) {
        Cell* copy = block::clone(s, false, false);
        *s = *copy;
        stack::top = s + 1;
    }
    Cell* b = stack::push(body ? body : &none_value);
    if (body) clamp(b);
    Cell* more = block::push_only(EXTENSION_CELLS);
    const bool made = context == 0;
    if (made) context = context::make_from_spec(s, true, false, context::KIND_FUNCTION);
    // The owner cell gets its copy while the extension block is still empty. Both cells share that
    // block's node, so what is appended below shows through either.
    Cell* value = stack::push_reserve();
    *value = Cell{TYPE_FUNCTION | flags, context, s->w2, more->w2};
    *context::owner_of(context) = *value;

    Cell* copy = body ? block::clone(b, true, true) : stack::push(&none_value);
    // The appends from here on must keep their order and come to five, because extension() finds a
    // cell by its position alone.
    block::append_copy(more, copy);
    unset::make_in(more);
    // Entry 0 means no compiled code, so a compiled function needs an entry other than 0.
    if (entry)
        integer::make_in(more, entry);
    else
        unset::make_in(more);
    unset::make_in(more);
    if (defining) {
        const Cell d = native::context_value(defining);
        block::append_copy(more, &d);
    } else {
        unset::make_in(more);
    }
    // A given context keeps the bindings the body already has.
    if (made && body) context::bind(copy, context, false);
    // The cell in the extension block and this one share buffers, so marks set here hold for the
    // function's body.
    if (body && (flags & FLAG_LIBRARY)) mark_library_code(copy);

    *base = *value;
    // Whatever was pushed meanwhile is dropped; the caller sees exactly one new cell.
    stack::top = base + 1;
    return context;
}

// A count of -1 stands for /local not met yet. /local itself takes one slot and each later word
// one more: `[a /local x [integer!] y]` gives 3, as the type block takes none.
int32_t count_local_slots(Off spec, uint32_t head, bool missing_is_minus_one) {
    const int32_t local = canon(*words::ref_local);
    int32_t count = -1;
    for (uint32_t i = head; i < total(spec); i++) {
        const Cell& c = cells_of(spec)[i];
        if (count < 0) {
            if (type_of(c) == TYPE_REFINEMENT && canon(c) == local) count = 1;
        } else if (type_of(c) == TYPE_WORD) {
            count++;
        }
    }
    if (count < 0) return missing_is_minus_one ? -1 : 0;
    return count;
}

// n includes the refinement itself: 3 pushes false, none, none, and 0 or less pushes nothing.
void push_absent_refinement(int32_t n) {
    if (n <= 0) return;
    logic::push(false);
    for (int32_t i = 1; i < n; i++) none::push();
}

void complete_frame(const Cell* function) {
    const Off spec = function->w2;
    const uint32_t n = total(spec);
    int32_t given = int32_t(stack::top - stack::arguments);
    // Counting stops at the first refinement, since values passed by native code fill plain
    // arguments only.
    int32_t arguments = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t t = type_of(cells_of(spec)[i]);
        if (t == TYPE_REFINEMENT) break;
        if (argument_word(t)) arguments++;
    }
    // With two arguments and three values given, the third would otherwise land in the slot of the
    // first refinement.
    if (given > arguments) {
        stack::top = stack::arguments + arguments;
        given = arguments;
    }
    // Nothing below allocates: the spec's cells stay put.
    int32_t slot = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t t = type_of(cells_of(spec)[i]);
        // slot advances for slot words only, because the test before it short-circuits. For `[a b
        // /only c /local x]` with one value given, a keeps it and the pushes are none, false,
        // none, false, none.
        if (!slot_word(t) || slot++ < given) continue;
        if (t == TYPE_REFINEMENT)
            logic::push(false);
        else
            none::push();
    }
}

// There is no range check, so a caller that may meet an empty extension block tests its total
// first, as reflect and mold do. The pointer leads into the block's buffer and should not be kept
// across an allocation.
Cell* extension(const Cell* value, uint32_t n) { return cells_of(value->w3) + (n - 1); }

Cell* make(Cell* proto, Cell* spec, int32_t) {
    // clamp runs before the two items are read, which keeps the index within the block. Items
    // after the second are ignored.
    const bool ok = type_of(*spec) == TYPE_BLOCK && clamp(spec) + 2 <= total(spec->w2) &&
                    type_of(cells_of(spec->w2)[spec->w1]) == TYPE_BLOCK &&
                    type_of(cells_of(spec->w2)[spec->w1 + 1]) == TYPE_BLOCK;
    if (!ok) fire(ErrorId::script_bad_func_def, spec);
    Cell* s = stack::push(cells_of(spec->w2) + spec->w1);
    Cell* b = stack::push(cells_of(spec->w2) + spec->w1 + 1);
    // validate runs before build is entered, so a bad spec fires before anything is made. The
    // zeros ask for a new context, no compiled entry and no defining context.
    build(s, b, 0, 0, 0, validate(s));
    *s = *stack::get_top();
    stack::top = s + 1;
    return s;
}

Cell* reflect(Cell* value, int32_t field) {
    const int32_t f = symbol::resolve(field);
    if (f == symbol::resolve(words::spec)) {
        const Cell spec{TYPE_BLOCK, 0, value->w2, 0};
        // The answer shares the function's own spec buffer; the body below is shared likewise,
        // while the words are cloned.
        return stack::push(&spec);
    }
    if (f == symbol::resolve(words::body))
        return stack::push(total(value->w3) ? extension(value, 1) : &none_value);
    if (f == symbol::resolve(words::words)) {
        const Cell names{TYPE_BLOCK, 0, context::words_node(value->w1), 0};
        Cell* result = stack::push(&names);
        // Cloned so that changes to the answer do not reach the context's own list of words.
        Cell* copy = block::clone(result, false, false);
        *result = *copy;
        stack::top = result + 1;
        return result;
    }
    fire(ErrorId::internal_not_done);
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    return append_text(buffer, "?function?", 10, budget);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool flat, Cell* part, int32_t budget,
             int32_t indent) {
    budget = append_text(buffer, "func ", 5, budget);
    budget = mold_block_of(value->w2, buffer, false, all, flat, part, budget, indent);
    // Copied out of the extension block, because molding may allocate. Without a body block the
    // text ends in `none`.
    const Cell body = total(value->w3) ? *extension(value, 1) : none_value;
    if (type_of(body) != TYPE_BLOCK) return append_text(buffer, " none", 5, budget);
    Cell* b = stack::push(&body);
    budget = block::mold(b, buffer, false, all, flat, part, budget, indent);
    stack::top = b;
    return budget;
}

// Answers -2 where the two cannot be compared: another type, or an operation not listed. Otherwise
// the order is that of the node values, which says nothing about the functions' contents.
int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != type_of(*value1)) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12: {
            // One function, one extension block: equal only to itself.
            const uint32_t a = value1->w3, b = value2->w3;
            return a < b ? -1 : a > b ? 1 : 0;
        }
        default:
            return -2;
    }
}

void init() {
    datatype::register_(TYPE_FUNCTION, TYPE_CONTEXT, "function!",
                        Actions{.make = make,
                                .reflect = reflect,
                                .form = form,
                                .mold = mold,
                                .compare = compare});
}

}  // namespace zem::function
