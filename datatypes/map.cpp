/*
 * Keeps map! values as a flat block of key and value cells plus a hash table that finds the key
 * cells, both reached through the map's cell. Writes from put, extend and set paths meet in
 * put_entry, while select, find, remove and path reads go through live_lookup, which hides removed
 * pairs. Walks such as foreach, reflect, form and mold step through the block and pass over the
 * same gaps. Working copies go on the data stack, and the block is reached again through the map's
 * cell once something may have allocated.
 */
#include "datatypes/map.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::map {

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};
// A map made from a number asks for twice as many cells; past this it raises no-memory instead
// of reserving gigabytes.
constexpr int64_t MAX_CELLS = int64_t{1} << 26;

inline SeriesBuffer* buf(const Cell* m) { return buffer_of(m->w2); }
// Good only until the next allocation, which may move the buffer, so callers fetch it afresh
// instead of keeping it across an append.
inline Cell* cells(const Cell* m) { return at<Cell>(buf(m)->head); }
// Counts cells with removed pairs included: three pairs of which one is removed give 6, whereas
// count() answers 2.
inline uint32_t total(const Cell* m) {
    const SeriesBuffer* b = buf(m);
    return (b->tail - b->head) / sizeof(Cell);
}
// Whether the pair whose key is at `key` is live (its value cell has a header).
inline bool live(const Cell* m, uint32_t key) { return key + 1 < total(m) && cells(m)[key + 1].header != 0; }
inline Cell datatype_of(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }
inline bool is_any_word(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_GET_WORD; }

// Series keys could be changed by the caller after they are stored, so normalize_key copies these
// types and keeps other scalars as they are.
bool copied_key(uint32_t t) {
    switch (t) {
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL:
        case TYPE_REF: case TYPE_BINARY:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void bad_to_arg(const Cell* spec) {
    const Cell target = datatype_of(TYPE_MAP);
    fire(ErrorId::script_bad_to_arg, &target, spec);
}

// The key's position in the block (live or removed), or -1.
int32_t lookup(const Cell* m, const Cell* key, int32_t op) {
    // The callers here pass op 0 for a loose match, 2 for a case-sensitive one and 9 for sameness.
    const Cell* found = hashtable::find(m->w3, key, 0, 1, op, false, false);
    if (!found) return -1;
    return int32_t(found - cells(m));
}

// The table still finds the key of a removed pair, so readers come through here to have it treated
// as missing.
int32_t live_lookup(const Cell* m, const Cell* key, int32_t op) {
    const int32_t p = lookup(m, key, op);
    return p >= 0 && live(m, uint32_t(p)) ? p : -1;
}

// Sets or adds the entry; the map, the key and the value lie on the data stack (the key is
// normalised in place). Answers the position of the value cell.
uint32_t put_entry(Cell* m, Cell* key, const Cell* value, int32_t op, const Cell* path) {
    // Looked up before normalising, so overwriting an entry makes no key copy and keeps the key
    // cell already stored.
    const int32_t p = lookup(m, key, op);
    if (p >= 0) {
        Cell* v = cells(m) + p + 1;
        // A zero header marks a removed pair. It joins the live count again here, and the
        // assignment below makes it live.
        if (v->header == 0) hashtable::record_of(m->w3)->count++;
        *v = *value;
        return uint32_t(p) + 1;
    }
    // Runs before the block grows, so a refused key type raises with the map unchanged.
    normalize_key(key, path);
    // A temporary block cell over the map's own node lets the block functions append to it; the
    // map sees the growth because both cells name the same node.
    Cell* b = stack::push(&NONE);
    *b = Cell{TYPE_BLOCK, 0, m->w2, 0};
    block::append_copy(b, key);
    block::append_copy(b, &unset_value);
    stack::top = b;
    // The key just appended is at total - 2, so at 4 in a block grown from 4 cells to 6. The table
    // may drop gaps when it grows and so move the pair, which is why the value's position is
    // worked out from the pointer it answers.
    const Cell* placed = hashtable::put(m->w3, cells(m) + total(m) - 2);
    const uint32_t at = uint32_t(placed - cells(m)) + 1;
    cells(m)[at] = *value;
    return at;
}

// Pushes a new block of the live pairs of the map.
Cell* push_pairs(const Cell* map, bool new_lines) {
    // This slot serves twice: it holds the map until the last pair is copied, then takes the new
    // block as the result.
    Cell* m = stack::push(map);
    const int32_t n = count(m);
    Cell* r = block::push_only(n > 0 ? 2 * n : 1);
    for (uint32_t i = 0; i + 1 < total(m); i += 2) {
        if (!live(m, i)) continue;
        // Taken into a local first, since the append may move the buffer that cells(m) points
        // into.
        Cell k = cells(m)[i];
        if (new_lines) k.header |= CELL_NEW_LINE;
        block::append_copy(r, &k);
        const Cell v = cells(m)[i + 1];
        block::append_copy(r, &v);
    }
    *m = *r;
    stack::top = m + 1;
    return m;
}

// The budget falls by the bytes written and may go below zero; write_entries tests it after whole
// pairs.
int32_t append_text(Cell* buffer, const char* text, int32_t budget) {
    string::append_cstring(buffer, text);
    return budget - int32_t(std::strlen(text));
}

int32_t append_indent(Cell* buffer, int32_t level, int32_t budget) {
    if (level <= 0) return budget;
    const std::string text(size_t(level) * 4, ' ');
    string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
    return budget - int32_t(text.size());
}

int32_t mold_cell(const Cell& c, Cell* buffer, bool all, bool flat, Cell* part, int32_t budget,
                  int32_t indent) {
    // The cell lies in the map's block, which may move while nested values are written, so the
    // mold action works on a copy.
    Cell* v = stack::push(&c);
    const act::Mold f = datatype::actions[type_of(c)].mold;
    if (!f) fire(ErrorId::internal_not_done);
    budget = f(v, buffer, false, all, flat, part, budget, indent);
    stack::top = v;
    return budget;
}

// The one writer of form and mold over the live entries.
int32_t write_entries(Cell* value, Cell* buffer, bool molding, bool only, bool all, bool flat,
                      Cell* part, int32_t budget, int32_t indent) {
    // A map that is already being written further up ends here; otherwise the guard below records
    // its node for the values nested in it.
    if (cycles::detect(value, buffer, &budget, molding)) return budget;
    const bool limited = part != nullptr;
    const bool bracketed = molding && !only;
    // A map holding a: 1 at indent 0 molds as "#[", a line break, four spaces, "a: 1", a line
    // break and "]"; flat gives #[a: 1] on one line. form writes no brackets and parts the entries
    // by line breaks alone.
    const bool lines = bracketed && !flat;  // one indented entry a line
    Cell* m = stack::push(value);
    cycles::Guard guard(m->w2);
    if (bracketed) budget = append_text(buffer, "#[", budget);
    bool written = false;
    for (uint32_t i = 0; i + 1 < total(m); i += 2) {
        if (!live(m, i)) continue;
        if (lines) {
            budget = append_text(buffer, "\n", budget);
            budget = append_indent(buffer, indent + 1, budget);
        } else if (written) {
            budget = append_text(buffer, flat ? " " : "\n", budget);
        }
        written = true;
        budget = mold_cell(cells(m)[i], buffer, all, flat, part, budget, indent + 1);
        budget = append_text(buffer, " ", budget);
        budget = mold_cell(cells(m)[i + 1], buffer, all, flat, part, budget, indent + 1);
        // Tested after a whole pair, so the text can run past the budget, and the closing line and
        // bracket still follow the break.
        if (limited && budget < 1) break;
    }
    if (lines && written) {
        budget = append_text(buffer, "\n", budget);
        budget = append_indent(buffer, indent, budget);
    }
    if (bracketed) budget = append_text(buffer, "]", budget);
    stack::top = m;
    return budget;
}

// Worker of both make and to, which differ only for a number: make takes it as a count of pairs,
// to refuses it. The result replaces the pushed copy of the spec, not the caller's cell.
Cell* build(Cell* spec_arg, bool to_) {
    Cell* spec = stack::push(spec_arg);
    const uint32_t t = type_of(*spec);
    int64_t size = 0;
    bool number = false;
    switch (t) {
        case TYPE_INTEGER: case TYPE_FLOAT: {
            if (to_) bad_to_arg(spec);
            double n = t == TYPE_INTEGER ? double(integer::get(spec)) : float_::get(spec);
            if (!std::isfinite(n)) fire(ErrorId::script_out_of_range, spec);
            // The fraction goes before the sign test, so -0.5 becomes zero and is accepted while
            // -1.0 is refused.
            n = std::trunc(n);
            if (n < 0) fire(ErrorId::script_out_of_range, spec);
            if (n * 2 > double(MAX_CELLS)) fire(ErrorId::internal_no_memory);
            // A count of 3 asks for 6 cells, a key and a value each. The limit was tested on the
            // double, so this conversion cannot overflow.
            size = int64_t(n) * 2;
            number = true;
            break;
        }
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: {
            const int32_t len = block::zs_length_q(spec);
            if (len & 1) fire(ErrorId::script_invalid_arg, spec);
            size = len;
            // Refused before anything is indexed: no half-made map is left behind.
            for (int32_t i = 0; i < len; i += 2) {
                const uint32_t kt = type_of(block::zs_head(spec)[i]);
                if (!valid_key_type(kt)) {
                    const Cell d = datatype_of(kt);
                    fire(ErrorId::script_invalid_path, &NONE, &d);
                }
            }
            break;
        }
        case TYPE_MAP: {
            Cell* r = stack::push(&unset_value);
            copy(spec, r, nullptr, false, nullptr);
            *spec = *r;
            stack::top = spec + 1;
            return spec;
        }
        default: bad_to_arg(spec);
    }
    // An empty spec or a count of 0 still gets room for one pair.
    if (size == 0) size = 2;
    if (number) {
        Cell* r = stack::push(&unset_value);
        make_at(r, false, int32_t(size));
        *spec = *r;
    } else {
        // The map takes over this clone, so indexing, which normalises keys in place, leaves the
        // block in the spec as it was.
        Cell* c = block::clone(spec, false, false);
        *c = Cell{TYPE_BLOCK, 0, c->w2, 0};
        for (uint32_t i = 0; i < total(c); i++) cell::clear_new_line(cells(c) + i);
        make_at(c, true, int32_t(size));
        *spec = *c;
    }
    stack::top = spec + 1;
    return spec;
}

}  // namespace

bool valid_key_type(uint32_t t) {
    if (is_any_word(t) || copied_key(t)) return true;
    switch (t) {
        case TYPE_CHAR: case TYPE_INTEGER: case TYPE_FLOAT: case TYPE_PAIR: case TYPE_PERCENT:
        case TYPE_TUPLE: case TYPE_TIME: case TYPE_DATE: case TYPE_MONEY: case TYPE_POINT2D:
        case TYPE_POINT3D: case TYPE_REFINEMENT: case TYPE_ISSUE:
            return true;
        default:
            return false;
    }
}

void normalize_key(Cell* key, const Cell* path) {
    const uint32_t t = type_of(*key);
    // The forms a, 'a and :a are all stored as a:. Building a new cell also drops header flags
    // such as the new-line mark.
    if (is_any_word(t)) {
        *key = Cell{TYPE_SET_WORD, key->w1, key->w2, key->w3};
        return;
    }
    if (copied_key(t)) {
        // A copy, so that later changes to the caller's series do not reach the key.
        Cell* r = stack::push(&unset_value);
        series::copy(key, r, nullptr, false, nullptr);
        *key = *r;
        stack::top = r;
        return;
    }
    if (valid_key_type(t)) return;
    const Cell d = datatype_of(t);
    fire(ErrorId::script_invalid_path, path ? path : &NONE, &d);
}

namespace {
// The table's hook, called after a key of a block being indexed was entered.
void normalize_in_block(Off block, uint32_t position) {
    // Normalising a string key allocates and may move the block, so it works on a stack copy and
    // the block is looked up again for the write back.
    Cell* k = stack::push(at<Cell>(buffer_of(block)->head) + position);
    normalize_key(k, nullptr);
    at<Cell>(buffer_of(block)->head)[position] = *k;
    stack::top = k;
}
}  // namespace

Cell* make_at(Cell* cell, bool over_block, int32_t size) {
    // In both cases the cell is still a block when the table is built over it; its type changes to
    // map! only after that.
    if (!over_block) block::make_at(cell, size);
    cell->w1 = 0;
    const Off table = hashtable::init(size, cell, hashtable::KIND_MAP, 0);
    cell->w3 = table;
    cell::set_type(cell, TYPE_MAP);
    return cell;
}

int32_t count(const Cell* map) { return hashtable::record_of(map->w3)->count; }

Cell* push(const Cell* map) { return stack::push(map); }

Cell* extend_from_block(Cell* map, Cell* block_arg, bool case_) {
    Cell* m = stack::push(map);
    // A source map is first turned into a block of its live pairs, so extending a map with itself
    // reads a snapshot and not a block that grows meanwhile.
    Cell* b = type_of(*block_arg) == TYPE_MAP ? push_pairs(block_arg, false) : stack::push(block_arg);
    const int32_t len = block::zs_length_q(b);
    if (len & 1) fire(ErrorId::script_invalid_arg, b);
    for (int32_t i = 0; i < len; i += 2) {
        // Copies, because put_entry normalises the key in place and the source block must keep its
        // own. Both slots are given back after each pair.
        Cell* k = stack::push(block::zs_head(b) + i);
        Cell* v = stack::push(block::zs_head(b) + i + 1);
        put_entry(m, k, v, case_ ? 2 : 0, nullptr);
        stack::top = k;
    }
    stack::top = m + 1;
    return m;
}

bool foreach_next(const Cell* words, Cell* map, int32_t n) {
    // The index counts cells: with two words and the first pair removed it goes from 0 to 2, sets
    // the words from cells 2 and 3 and ends at 4.
    uint32_t i = map->w1;
    bool set = false;
    for (int32_t j = 0; j < n; j++) {
        Cell* w = stack::push(block::zs_abs_at(words, words->w1 + uint32_t(j)));
        if (!is_any_word(type_of(*w))) fire(ErrorId::script_invalid_arg, w);
        // Skipping is right only at a key position; at an odd index the key has been handed out
        // and its value is due next.
        if ((i & 1) == 0)
            while (i + 1 < total(map) && cells(map)[i + 1].header == 0) i += 2;
        // Words left over when the cells run out get none: three words over one last pair receive
        // key, value and none, and the answer is still true.
        Cell* v = stack::push(&NONE);
        if (i < total(map)) {
            *v = cells(map)[i++];
            if (type_of(*v) == TYPE_SET_WORD) *v = Cell{TYPE_WORD, v->w1, v->w2, v->w3};
            set = true;
        }
        map->w1 = i;
        word::set(w, v);
        stack::top = w;
    }
    map->w1 = i;
    return set;
}

// --- Actions ---------------------------------------------------------------------------------

Cell* make(Cell*, Cell* spec, int32_t) { return build(spec, false); }
Cell* to(Cell*, Cell* spec, int32_t) { return build(spec, true); }

Cell* reflect(Cell* value, int32_t field) {
    const int32_t f = symbol::resolve(field);
    auto is = [&](int32_t sym) { return f == symbol::resolve(sym); };
    // body keeps word keys as set-words and starts each key on a new line, while words turns them
    // into plain words.
    if (is(words::body)) return push_pairs(value, true);
    const bool keys = is(words::words);
    if (!keys && !is(words::values)) fire(ErrorId::internal_not_done);
    Cell* m = stack::push(value);
    const int32_t n = count(m);
    Cell* r = block::push_only(n > 0 ? n : 1);
    for (uint32_t i = 0; i + 1 < total(m); i += 2) {
        if (!live(m, i)) continue;
        Cell c = cells(m)[keys ? i : i + 1];
        if (keys && type_of(c) == TYPE_SET_WORD) c = Cell{TYPE_WORD, c.w1, c.w2, c.w3};
        block::append_copy(r, &c);
    }
    *m = *r;
    stack::top = m + 1;
    return m;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    return write_entries(value, buffer, false, false, false, false, part, budget, 0);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    return write_entries(value, buffer, true, only, all, flat, part, budget, indent);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t,
                bool case_, bool, bool, bool) {
    Cell* m = stack::push(parent);
    Cell* k = stack::push(element);
    Cell* v = value ? stack::push(value) : nullptr;
    Cell* p = stack::push(path ? path : &NONE);
    const int32_t op = case_ ? 2 : 0;
    // Without a value this is a read, which answers none for a missing key; with one it is a write
    // that answers the value.
    if (!v) {
        const int32_t at = live_lookup(m, k, op);
        *m = at < 0 ? NONE : cells(m)[at + 1];
    } else {
        put_entry(m, k, v, op, p);
        *m = *v;
    }
    stack::top = m + 1;
    return m;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_MAP) return -2;
    // Sort orders: arbitrary but stable, by buffer node.
    if (op == 7 || op == 8) return value1->w2 < value2->w2 ? -1 : value1->w2 > value2->w2 ? 1 : 0;
    if (op >= 3 && op <= 6) return -2;
    if (value1->w2 == value2->w2 && value1->w1 == value2->w1) return 0;
    if (op == 9) return -1;
    // Ends the recursion for maps that contain themselves: a map met again during its own
    // comparison counts as equal if the other side is under comparison too. The nodes found here
    // are the ones pushed below.
    if (cycles::find(value1->w2)) return cycles::find(value2->w2) ? 0 : -1;
    const int32_t n = count(value1);
    if (n != count(value2)) return 1;
    if (n == 0) return 0;
    Cell* m1 = stack::push(value1);
    Cell* m2 = stack::push(value2);
    const bool strict = op == 2 || op == 11;
    int32_t answer = 0;
    {
        cycles::Scope scope;
        cycles::push(m1->w2);
        cycles::push(m2->w2);
        for (uint32_t i = 0; answer == 0 && i + 1 < total(m1); i += 2) {
            if (!live(m1, i)) continue;
            Cell* key = stack::push(cells(m1) + i);
            Cell* val = stack::push(cells(m1) + i + 1);
            Cell* other = stack::push(&NONE);
            bool found = false;
            if (strict) {
                const int32_t at = live_lookup(m2, key, 2);
                if (at >= 0) {
                    *other = cells(m2)[at + 1];
                    found = block::compare_values(val, other, 2);
                }
            } else {
                // Every key of the other map equal to this one, until one holds an equal value.
                int32_t slot = -1, start = 0, step = 0;
                while (!found) {
                    // slot, start and step carry the search on from the last hit. If the other map
                    // holds "a" with 1 and "A" with 2, a search for "A" with 2 may hit "a" first,
                    // fail on the value and go on to the second key.
                    const Cell* hit = hashtable::find_next(m2->w3, key, slot, start, step);
                    if (!hit) break;
                    const uint32_t at = uint32_t(hit - cells(m2));
                    if (!live(m2, at)) continue;
                    *other = cells(m2)[at + 1];
                    found = block::compare_values(val, other, 0);
                }
            }
            if (!found) answer = 1;
            stack::top = key;
        }
    }
    stack::top = m1;
    return answer;
}

void clear(Cell* series) {
    hashtable::clear(series->w3);
    series->w1 = 0;
}

Cell* copy(Cell* value, Cell* result, Cell*, bool deep, Cell* types) {
    Cell* m = stack::push(value);
    const bool typed = types != nullptr;
    cycles::Scope scope;
    if (deep && typed) {
        // A typed deep copy of a map that contains itself would never end, so it raises no-cycle,
        // after emptying the record of nodes that this call leaves unfinished.
        if (cycles::find(m->w2)) {
            cycles::reset();
            fire(ErrorId::internal_no_cycle);
        }
        cycles::push(m->w2);
    }
    Cell* source = stack::push(&NONE);
    *source = Cell{TYPE_BLOCK, 0, m->w2, 0};
    // With types given the clone stays shallow and the next step copies the chosen values;
    // starting at 1 in steps of 2 passes over the keys.
    Cell* c = block::clone(source, deep && !typed, true);
    if (typed) block::copy_values_of_types(c, 1, total(c), 2, deep, types);
    const Off table = hashtable::copy(m->w3, c->w2);
    *result = Cell{(m->header & ~CELL_TYPE_MASK) | TYPE_MAP, 0, c->w2, table};
    stack::top = m;
    return result;
}

Cell* find(Cell* series, Cell* value, Cell*, bool, bool case_, bool same, bool, Cell*, Cell*, bool,
           bool, bool, bool) {
    Cell* m = stack::push(series);
    Cell* k = stack::push(value);
    // The answer is the stored key itself, not a position in the map, and same takes precedence
    // over case_.
    const int32_t at = live_lookup(m, k, same ? 9 : case_ ? 2 : 0);
    if (at < 0) {
        *m = NONE;
    } else {
        *m = cells(m)[at];
        if (type_of(*m) == TYPE_SET_WORD) *m = Cell{TYPE_WORD, m->w1, m->w2, m->w3};
    }
    stack::top = m + 1;
    return m;
}

int32_t length_q(Cell* series) { return count(series); }

Cell* put(Cell* series, Cell* key, Cell* value, bool case_) {
    Cell* m = stack::push(series);
    Cell* k = stack::push(key);
    Cell* v = stack::push(value);
    put_entry(m, k, v, case_ ? 2 : 0, nullptr);
    *m = *v;
    stack::top = m + 1;
    return m;
}

void remove(Cell* series, Cell*, Cell* key) {
    if (!key) fire(ErrorId::script_missing_arg);
    Cell* m = stack::push(series);
    Cell* k = stack::push(key);
    // Removal is strict: "A" does not remove "a" even though select finds it.
    const int32_t at = live_lookup(m, k, 2);
    // A key that is missing or already removed is passed over without an error, so the live count
    // cannot drop twice for one pair.
    if (at >= 0) hashtable::delete_(m->w3, cells(m) + at);
    stack::top = m;
}

Cell* select(Cell* series, Cell* value, Cell*, bool, bool case_, bool same, bool, Cell*, Cell*,
             bool, bool) {
    Cell* m = stack::push(series);
    Cell* k = stack::push(value);
    const int32_t at = live_lookup(m, k, same ? 9 : case_ ? 2 : 0);
    *m = at < 0 ? NONE : cells(m)[at + 1];
    stack::top = m + 1;
    return m;
}

void init() {
    datatype::register_(TYPE_MAP, 0, "map!",
                        Actions{.make = make,
                                .reflect = reflect,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .clear = clear,
                                .copy = copy,
                                .find = find,
                                .length_q = length_q,
                                .put = put,
                                .remove = remove,
                                .select = select});
    // Has to be set before a map is first built over a block, since the table normalises the keys
    // through it.
    hashtable::map_normalize_key = normalize_in_block;
}

}  // namespace zem::map
