/*
 * Runs the lexer over a text and hands back its values, a single value or just a token type.
 * transcode_string() turns a string's characters into UTF-8 and calls transcode(), which scans,
 * deals with series left open and builds the result from the value buffer. Transcodes can nest:
 * each links its state to the outer one through active, and stacks its values above the outer
 * ones. transcode_init() must run before transcode_string(), as it allocates the shared text area;
 * it also installs the loader hooks.
 */
#include "scanner/transcode.hpp"

#include <cstring>

#include "datatypes/loader.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "scanner/lexer.hpp"

namespace zem::lexer {

namespace {

constexpr uint32_t AREA_SIZE = 100000;
uint8_t* area = nullptr;
uint32_t area_used = 0;

// Unlinks the state however the transcode ends.
struct Link {
    State& s;
    explicit Link(State& state) : s(state) {
        s.parent = active;
        active = &s;
    }
    ~Link() { active = s.parent; }
};

uint32_t encode(uint32_t cp, uint8_t* out) {
    // The replacement keeps the result to four bytes, which the size estimate in
    // transcode_string() relies on.
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        // U+00E9 becomes 0xC3 0xA9: its top bits, 3, go into the lead byte and its low six bits,
        // 0x29, into the next.
        out[0] = uint8_t(0xC0 | cp >> 6);
        out[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = uint8_t(0xE0 | cp >> 12);
        out[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        out[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = uint8_t(0xF0 | cp >> 18);
    out[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
    out[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    out[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

namespace {
void load_all_values(Cell* string, Cell* target) { transcode_string(target, string, -1, Modes{}); }

int32_t first_token_type(Cell* string) {
    Modes modes;
    modes.one = modes.scan = true;
    return transcode_string(nullptr, string, -1, modes);
}
}  // namespace

void transcode_init() {
    if (!area) area = static_cast<uint8_t*>(runtime::alloc(AREA_SIZE));
    area_used = 0;
    loader::load_one = value::load_from_text_at;
    loader::load_all = load_all_values;
    loader::scan_type = first_token_type;
}

int32_t transcode(Cell* target, const uint8_t* text, uint32_t length, const Modes& modes,
                  int32_t* consumed, const Cell* callback, const Cell* source, Cell* into) {
    State s;
    // Starts above the outer transcode's values, so this one can drop its own by setting tail back
    // to head.
    s.head = s.open = s.tail = active ? active->tail : 0;
    s.input_start = s.pos = text;
    s.input_end = text + length;
    s.load = !modes.prescan && !modes.scan;
    if (source) s.source = *source;
    if (callback && type_of(*callback) != TYPE_NONE) {
        s.callback = *callback;
        s.mask = callback_mask(callback);
    }
    Link link(s);

    uint32_t code = catch_region(THROW_ANY, [&] { scan(s, modes.one, modes.prescan); });
    // Codes above THROW_SCANNER_STOP go on to the caller once the values are dropped; lower or
    // equal ones end the scan here and are cleared.
    if (code > THROW_SCANNER_STOP) {
        s.tail = s.head;
        re_throw();
    }
    runtime::thrown = 0;

    if (s.tail > s.head && open_type(s)) {
        // A prescan that began in the path state reports the open series' type rather than a
        // missing end.
        if (modes.prescan && s.start_state == STATE_PATH) {
            s.type = open_type(s);
        } else {
            s.expected = open_type(s);
            code = catch_region(THROW_ANY, [&] {
                throw_error(s, open_start(s), s.input_end, KIND_MISSING_AT_END);
            });
            if (code > THROW_SCANNER_STOP) {
                s.tail = s.head;
                re_throw();
            }
            runtime::thrown = 0;
            if (target) *target = Cell{TYPE_NONE, 0, 0, 0};
            if (consumed) *consumed = string_source(s) ? char_index(s, s.pos) : int32_t(s.pos - text);
            s.tail = s.head;
            return s.type;
        }
    }

    if (!modes.scan && (target || into)) {
        const uint32_t count = s.tail - s.head;
        // With one set and no value read, count is 0 and the else branch builds an empty block
        // instead of reading values[s.head], which this transcode never filled.
        if (modes.one && !modes.block && count) {
            if (into)
                build_series(nullptr, s.head, 1, TYPE_BLOCK, into);
            else
                *target = values[s.head];
        } else {
            build_series(target, s.head, count, TYPE_BLOCK, into);
        }
    }
    if (consumed) *consumed = string_source(s) ? char_index(s, s.pos) : int32_t(s.pos - text);
    s.tail = s.head;
    return s.type;
}

int32_t transcode_string(Cell* target, Cell* string, int32_t length, const Modes& modes,
                         int32_t* consumed, const Cell* callback, Cell* into) {
    const uint32_t available = string::length_from_head(string);
    const uint32_t n = length < 0 ? available : std::min(uint32_t(length), available);
    const uint32_t unit = string::unit_of_value(string);
    // Worst case per character: two bytes below U+0100, three below U+10000, otherwise four. 60000
    // one-byte characters count as 120000 and take their own block even when all are ASCII.
    const uint64_t need = uint64_t(n) * (unit == 1 ? 2 : unit == 2 ? 3 : 4);

    // Nested transcodes share the area; one that does not fit takes a block of its own.
    const uint32_t saved = area_used;
    uint8_t* temporary = nullptr;
    uint8_t* out;
    if (need + 1 > AREA_SIZE - area_used) {
        temporary = static_cast<uint8_t*>(runtime::alloc(size_t(need) + 1));
        out = temporary;
    } else {
        out = area + area_used;
    }
    struct Restore {
        uint32_t saved;
        uint8_t* temporary;
        ~Restore() {
            area_used = saved;
            if (temporary) runtime::free(temporary);
        }
    } restore{saved, temporary};

    uint32_t written = 0;
    const uint8_t* chars = string::zs_head(string);
    for (uint32_t i = 0; i < n; ++i) written += encode(string::get_char(chars + i * unit, unit), out + written);
    out[written] = 0;
    // Moves past the text and its zero byte, so that a nested transcode started during the scan
    // writes behind it.
    if (!temporary) area_used += written + 1;

    Cell source = *string;
    return transcode(target, out, written, modes, consumed, callback, &source, into);
}

}  // namespace zem::lexer

namespace zem::value {

Cell* load_from_text_at(Cell* string, Cell* destination) {
    const uint32_t length = string::length_from_head(string);
    int32_t consumed = 0;
    lexer::Modes modes;
    modes.one = modes.block = true;
    lexer::transcode_string(destination, string, -1, modes, &consumed);
    // For "12 34" the scan stops after the first value, so consumed is below 5 and the answer is
    // none.
    if (uint32_t(consumed) < length) return &none_value;
    // An unfinished series can leave none here instead of a block, and that is then the answer.
    if (type_of(*destination) != TYPE_BLOCK) return destination;
    const SeriesBuffer* b = buffer_of(destination->w2);
    if (b->tail <= b->head) {
        destination->header = TYPE_UNSET;
        return destination;
    }
    return at<Cell>(b->head);
}

Cell* load_from_text(Cell* string) { return load_from_text_at(string, stack::arguments); }

}  // namespace zem::value
