/*
 * Implements the event! datatype on single cells. init turns the name tables into canonical
 * symbols and registers the actions, so it must run before a word is looked up here. make builds a
 * constructed event from a spec block, keeping face, window, offset and picked in a separate
 * four-cell block. Path access and pick both turn a word or number into a field number and end in
 * get_field, which answers from the cell and that block for a made event, and asks the gui
 * functions for the rest. Results are pushed on the data stack.
 */
#include "view/event.hpp"

#include <cstring>
#include <iterator>

#include "datatypes/block.hpp"
#include "datatypes/char.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/event_loop.hpp"

namespace zem::event {

namespace {

// The index is the type code kept in word 1, so the order is fixed: type_code returns the index
// and type_word goes back from it. "key" is code 13. Slot 0 is null because 0 means no type.
constexpr const char* TYPE_NAMES[40] = {
    nullptr,    "down",      "up",       "mid-down",  "mid-up",    "alt-down", "alt-up",
    "aux-down", "aux-up",    "click",    "dbl-click", "wheel",     "over",     "key",
    "key-down", "key-up",    "ime",      "focus",     "unfocus",   "enter",    "zoom",
    "pan",      "rotate",    "two-tap",  "press-tap", "select",    "change",   "menu",
    "close",    "move",      "resize",   "moving",    "resizing",  "time",     "drawing",
    "scroll",   "minimize",  "maximize", "restore",   "fullscreen",
};

// Some names, such as "down" and "alt-down", are event types as well. They share a symbol but are
// looked up in separate tables, so the two uses do not clash.
constexpr struct {
    uint32_t bit;
    const char* name;
} FLAG_BITS[] = {
    {0x00400000u, "aux-down"}, {0x00800000u, "alt-down"}, {0x01000000u, "mid-down"},
    {0x02000000u, "down"},     {0x04000000u, "away"},     {0x10000000u, "control"},
    {0x20000000u, "shift"},    {0x40000000u, "alt"},      {0x80000000u, "command"},
};

// The index is the field number used by pick and get_field. Fields 8 to 14 line up with
// FIELD_FLAGS at n - 8, so inserting a name here shifts both.
constexpr const char* FIELD_NAMES[16] = {
    nullptr, "type",     "face",      "window",    "offset",    "key",    "picked",  "flags",
    "away?", "down?",    "mid-down?", "alt-down?", "aux-down?", "ctrl?",  "shift?",  "orientation",
};
// The flag each of the fields 8..14 tests.
constexpr uint32_t FIELD_FLAGS[7] = {0x04000000u, 0x02000000u, 0x01000000u, 0x00800000u,
                                     0x00400000u, 0x10000000u, 0x20000000u};

// The order of the cells in a made event's data block. make pushes its defaults in this same order
// and indexes them with these names.
enum DataCell { DATA_FACE, DATA_WINDOW, DATA_OFFSET, DATA_PICKED };

// Resolves to the canonical id, the form the symbol tables hold, so that words can be compared
// with ==.
int32_t canonical(const Cell* word) { return symbol::resolve(int32_t(word->w2)); }

// The canonical symbols of the tables, made once at registration: looking a name up later could
// make a symbol, and so move the buffers the cells being read live in.
int32_t type_symbols[40];
// Runs parallel to FLAG_BITS: entry i here is the name of bit i there.
int32_t flag_symbols[std::size(FLAG_BITS)];
int32_t field_symbols[16];
int32_t sym_type, sym_key, sym_flags, sym_face, sym_window, sym_offset, sym_picked;

bool constructed(const Cell* e) { return e->header & CONSTRUCTED_BIT; }

// A cell of a made event's data block, or null when it has none.
Cell* data_cell(const Cell* e, DataCell n) {
    // Word 2 stays 0 when make was given none of the four data fields; callers then use the
    // defaults.
    if (!constructed(e) || e->w2 == 0) return nullptr;
    // A temporary block cell at index 0 lets the block accessor work on the bare node without
    // pushing anything.
    const Cell block{TYPE_BLOCK, 0, e->w2, 0};
    return block::zs_abs_at(&block, uint32_t(n));
}

// Returns 0 for a word that names no event type; set_type turns that into an error.
int32_t type_code(const Cell* word) {
    const int32_t c = canonical(word);
    for (int32_t i = 1; i < 40; ++i)
        if (c == type_symbols[i]) return i;
    return 0;
}

// A spec that is not a block gives an event with no type, no data and no flags. Otherwise the
// block is scanned for set-words followed by a value; unknown names and values of an unfitting
// type are skipped without an error, but an unknown event type raises one.
Cell* make(Cell*, Cell* spec, int32_t) {
    Cell* made = stack::push(&none_value);
    *made = Cell{TYPE_EVENT | CONSTRUCTED_BIT, 0, 0, 0};
    if (type_of(*spec) != TYPE_BLOCK) return made;
    // The data block's cells wait on the data stack, where the collector sees them.
    Cell* data = stack::push(&none_value);
    // Defaults in DataCell order: no face, no window, offset 0x0, picked 0.
    stack::push(&none_value);
    pair::push(0, 0);
    integer::push(0);
    bool with_data = false;
    const int32_t end = block::zs_length_q(spec) + int32_t(spec->w1);
    // Indexes are absolute: a spec at index 2 with 6 values left runs from 2 up to 8. A set-word
    // in the last place has no value and is ignored.
    for (int32_t i = int32_t(spec->w1); i + 1 < end; ++i) {
        const Cell key = *block::zs_abs_at(spec, uint32_t(i));
        if (type_of(key) != TYPE_SET_WORD) continue;
        Cell value = *block::zs_abs_at(spec, uint32_t(++i));
        // A bound word or get-word stands for its value, while a lit-word does not, so `type:
        // 'key` passes the name itself. value is a copy, so the spec is not changed.
        if ((type_of(value) == TYPE_WORD || type_of(value) == TYPE_GET_WORD) && value.w1 != 0)
            value = *word::get(&value);
        const uint32_t t = type_of(value);
        const int32_t field = canonical(&key);
        if (field == sym_type) {
            if (t == TYPE_WORD || t == TYPE_LIT_WORD) set_type(made, &value);
        } else if (field == sym_key) {
            // Or-ing into word 3 keeps bits set earlier, so key: and flags: may come in either
            // order.
            if (t == TYPE_CHAR) made->w3 |= value.w2 & 0xFFFF;
        } else if (field == sym_flags) {
            if (t != TYPE_BLOCK) continue;
            const int32_t n = block::zs_length_q(&value) + int32_t(value.w1);
            for (int32_t j = int32_t(value.w1); j < n; ++j) {
                const Cell* f = block::zs_abs_at(&value, uint32_t(j));
                // The flag words are not evaluated, and an unknown one adds 0. [shift control]
                // gives 0x30000000.
                if (type_of(*f) == TYPE_WORD) made->w3 |= flag_bit(f);
            }
        } else if (field == sym_face || field == sym_window) {
            if (t != TYPE_OBJECT) continue;
            data[field == sym_face ? DATA_FACE : DATA_WINDOW] = value;
            with_data = true;
        } else if (field == sym_offset) {
            if (t != TYPE_PAIR && t != TYPE_POINT2D) continue;
            data[DATA_OFFSET] = value;
            with_data = true;
        } else if (field == sym_picked) {
            if (t != TYPE_INTEGER) continue;
            data[DATA_PICKED] = value;
            with_data = true;
        }
    }
    // The block is made with all four cells or not at all, so data_cell can index it without
    // checking its length. An event given just a face still gets the default offset and picked.
    if (with_data) {
        Cell* block = block::push_only(4);
        for (int32_t i = 0; i < 4; ++i) block::append_copy(block, &data[i]);
        made->w2 = block->w2;
    }
    // Drops the four waiting cells and whatever was pushed after them, leaving made on top as the
    // result.
    stack::top = data;
    return made;
}

// The contents are not shown. The five characters are charged to the budget and the remainder is
// returned, as mold does through this function.
int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    string::append_cstring_part(buffer, "event", 5);
    return budget - 5;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell*, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_EVENT) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12: return 0;
        default: return -2;
    }
}

// A non-null value means assignment, which is accepted for the type field and a plain word. For
// reads, field_index gets no second cell, so an unknown name comes back as -1 and is reported here
// as an invalid path.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t, bool, bool,
                bool, bool) {
    if (value) {
        if (type_of(*element) != TYPE_WORD || canonical(element) != sym_type) {
            Cell* p = stack::push(path ? path : &none_value);
            fire(ErrorId::script_bad_path_set, p, element);
        }
        if (type_of(*value) != TYPE_WORD) {
            Cell* p = stack::push(path ? path : &none_value);
            fire(ErrorId::script_bad_path_set, p, value);
        }
        set_type(parent, value);
        return value;
    }
    const int32_t n = type_of(*element) == TYPE_WORD ? field_index(element, nullptr) : -1;
    if (n < 1) {
        Cell* p = stack::push(path ? path : &none_value);
        fire(ErrorId::script_invalid_path, p, element);
    }
    return get_field(parent, n);
}

// Unlike eval_path, this passes the event to field_index, so an unknown word raises cannot-use
// there instead of reaching the range check.
Cell* pick(Cell* e, int32_t index, Cell* index_cell) {
    if (index_cell && type_of(*index_cell) == TYPE_WORD) index = field_index(index_cell, e);
    if (index < 1 || index > 15) fire(ErrorId::script_out_of_range, index_cell ? index_cell : integer::push(index));
    return get_field(e, index);
}

// --- Routines ---

Cell* arg(int32_t n) { return stack::arguments + n; }

void event_q() { stack::set_result(type_of(*arg(0)) == TYPE_EVENT ? &true_value : &false_value); }

void send_event_os() { stack::set_result(&false_value); }

// The facet may be one word or a block. In a block, words and lit-words are matched from the
// current index on and other values are passed over; a facet of another type gives false.
void find_flag_q() {
    const Cell* facet = arg(0);
    const int32_t flag = canonical(arg(1));
    bool found = false;
    if (type_of(*facet) == TYPE_WORD) {
        found = canonical(facet) == flag;
    } else if (type_of(*facet) == TYPE_BLOCK) {
        const int32_t end = block::zs_length_q(facet) + int32_t(facet->w1);
        for (int32_t i = int32_t(facet->w1); i < end && !found; ++i) {
            const Cell* c = block::zs_abs_at(facet, uint32_t(i));
            found = (type_of(*c) == TYPE_WORD || type_of(*c) == TYPE_LIT_WORD) && canonical(c) == flag;
        }
    }
    stack::set_result(found ? &true_value : &false_value);
}

}  // namespace

Cell* push(const Cell* e) { return stack::push(e); }

int32_t field_index(const Cell* word, const Cell* other) {
    const int32_t c = canonical(word);
    for (int32_t i = 1; i <= 15; ++i)
        if (c == field_symbols[i]) return i;
    if (!other) return -1;
    if (type_of(*other) != TYPE_EVENT) return -1;
    Cell* w = stack::push(word);
    fire(ErrorId::script_cannot_use, w, other);
}

Cell* type_word(const Cell* e) {
    // Covers code 0, an event made without a type.
    if (e->w1 < 1 || e->w1 > 39) return stack::push(&none_value);
    return word::push_global(symbol::make(TYPE_NAMES[e->w1]));
}

// The code is stored after the check, so a failed call leaves the event as it was.
void set_type(Cell* e, const Cell* word) {
    const int32_t code = type_code(word);
    if (code == 0) {
        Cell* w = stack::push(word);
        // Changes the type byte of the pushed copy, so the error shows a plain word and the
        // caller's cell stays a lit-word.
        if (type_of(*w) == TYPE_LIT_WORD) w->header = (w->header & ~0xFFu) | TYPE_WORD;
        fire(ErrorId::script_not_event_type, w);
    }
    e->w1 = uint32_t(code);
}

uint32_t flag_bit(const Cell* word) {
    const int32_t c = canonical(word);
    for (size_t i = 0; i < std::size(FLAG_BITS); ++i)
        if (c == flag_symbols[i]) return FLAG_BITS[i].bit;
    return 0;
}

// A made event answers fields 2 to 6 and 15 in the first switch. Fields 1 and 7 to 14 fall
// through, since words 1 and 3 mean the same for both kinds of event.
Cell* get_field(const Cell* e, int32_t n) {
    if (n < 1 || n > 15) return nullptr;
    if (constructed(e)) {
        switch (n) {
            case 2: case 3: case 4: case 6: {
                const DataCell d = n == 2 ? DATA_FACE : n == 3 ? DATA_WINDOW : n == 4 ? DATA_OFFSET : DATA_PICKED;
                // Without a data block the answers equal the defaults in make, so a reader cannot
                // tell a field left out from one set to its default.
                if (const Cell* c = data_cell(e, d)) return stack::push(c);
                if (n == 4) return pair::push(0, 0);
                if (n == 6) return integer::push(0);
                return stack::push(&none_value);
            }
            // Code 0 counts as no key and reads as none.
            case 5: return (e->w3 & 0xFFFF) ? char_::push(int32_t(e->w3 & 0xFFFF)) : stack::push(&none_value);
            case 15: return stack::push(&none_value);
            default: break;
        }
    }
    // With this header bit word 3 is not consulted: flags is an empty block and the tests in 8 to
    // 14 are false.
    if ((e->header & NO_FLAGS_BIT) && n >= 7 && n <= 14)
        return n == 7 ? block::push_only(0) : stack::push(&false_value);
    switch (n) {
        case 1: return type_word(e);
        case 2: return gui::event_face(e);
        case 3: return gui::event_window(e);
        case 4: return gui::event_offset(e);
        case 5: return gui::event_key(e);
        case 6: return gui::event_picked(e);
        case 7: return gui::event_flags(e->w3);
        case 15: return gui::event_orientation(e);
        // Reached by fields 8 to 14. ctrl? is 13, so FIELD_FLAGS[5], 0x10000000, is tested.
        default: return stack::push((e->w3 & FIELD_FLAGS[n - 8]) ? &true_value : &false_value);
    }
}

// Loops over names start at 1 because slot 0 of those tables is null. The symbols are made before
// the actions are registered, as the actions compare against them.
void init() {
    for (int32_t i = 1; i < 40; ++i) type_symbols[i] = symbol::make_canonical(TYPE_NAMES[i]);
    for (size_t i = 0; i < std::size(FLAG_BITS); ++i) flag_symbols[i] = symbol::make_canonical(FLAG_BITS[i].name);
    for (int32_t i = 1; i < 16; ++i) field_symbols[i] = symbol::make_canonical(FIELD_NAMES[i]);
    sym_type = symbol::make_canonical("type");
    sym_key = symbol::make_canonical("key");
    sym_flags = symbol::make_canonical("flags");
    sym_face = symbol::make_canonical("face");
    sym_window = symbol::make_canonical("window");
    sym_offset = symbol::make_canonical("offset");
    sym_picked = symbol::make_canonical("picked");
    datatype::register_(TYPE_EVENT, 0, "event!",
                        Actions{.make = make, .form = form, .mold = mold, .eval_path = eval_path,
                                .compare = compare, .pick = pick});
}

void register_routines() {
    routine::register_("event?", event_q);
    routine::register_("send-event-os", send_event_os);
    routine::register_("find-flag?", find_flag_q);
}

}  // namespace zem::event
