// What the compact and the aligned readers share: the reader state, the bounds checks, the
// symbol table lookup, reference paths, and the makers that turn checked fields into values.
// The readers differ only in how they take fields from the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::zembin {

// Deepest nesting of records a reader follows; deeper streams are refused as invalid records.
constexpr int32_t MAX_DEPTH = 5000;
// Longest reference path.
constexpr uint32_t MAX_PATH = 65536;

struct Decoder {
    const uint8_t* start = nullptr;  // the magic's first byte: error positions count from it
    // A compressed stream is read from its expanded copy: positions there count as if that copy
    // followed the 12 header bytes.
    uint32_t before = 0;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    Cell* root = nullptr;  // the target block, where reference paths start
    bool codec = true;
    uint32_t root_base = 0;  // boot mode: the target's cells before this decode
    int32_t depth = 0;
    // Symbol table: S offsets (u32 each) and T bytes of NUL-terminated names.
    const uint8_t* offsets = nullptr;
    const uint8_t* names = nullptr;
    uint32_t symbol_count = 0;
    uint32_t names_size = 0;
    // Symbol ids of the entries interned so far (-1: not yet): a name is interned once a decode.
    mutable std::vector<int32_t> symbol_ids;
    std::vector<uint32_t> path;

    [[noreturn]] void invalid() const;  // script zb-invalid-record at the position
    size_t left() const { return size_t(end - p); }
    void need(uint64_t n) const {
        if (n > left()) invalid();
    }

    // One more level of nesting (and enough C stack for it); `leave` undoes it.
    void enter();
    void leave() { --depth; }

    // The symbol id of table entry e (interned by name).
    int32_t symbol_of_entry(uint32_t e) const;
    // Checks the table's extent against the bytes at `table`: S offsets then T name bytes.
    void take_table(const uint8_t* table, uint32_t s, uint32_t t);

    // Resolution of the path held in `path` from the target block: a copy of the cell reached.
    Cell resolve_reference() const;
    // The context node a shared word or owner record takes from the value a path reached.
    Off context_of_reference(const Cell& r) const;
    // A word cell bound in the context at the index, after the checks of the index and symbol.
    Cell bound_word(uint32_t type, int32_t symbol, Off context, int32_t index) const;

    // Boot mode: the context a bound word names by its root number.
    Off context_of_root(uint32_t number) const;

    // Building. `target` is a block cell that stays put; a value made on the data stack at
    // `held` is appended and the stack cut back to `held`.
    static void append(Cell* target, Cell* held);
    static void append_keep(Cell* target, const Cell* held);  // the stack left as it is
    static void append_value(Cell* target, const Cell& value);
    static Cell* last(const Cell* target);  // good until the next allocation
    static uint32_t length_of(Off node);

    // A series record that takes the buffer of the value a path reached: the kinds must agree
    // (cells for block kinds, text for strings, the same type otherwise) and the head lie
    // within the series.
    Cell shared_series(uint32_t type, uint32_t head, const Cell& r) const;
    // Makers from raw bytes (pushed on the data stack).
    Cell* push_string(uint32_t type, uint32_t head, uint32_t unit, const uint8_t* bytes,
                      uint32_t units) const;
    Cell* push_binary(uint32_t type, uint32_t head, const uint8_t* bytes, uint32_t n) const;
    Cell* push_vector(uint32_t head, uint32_t element, uint32_t width, const uint8_t* bytes,
                      uint32_t count) const;
    Cell* push_bitset(const uint8_t* bytes, uint32_t n, bool complemented) const;
    Cell* push_image(uint32_t head, uint32_t width, uint32_t height, const uint8_t* argb) const;
    // Checks of scalar payloads.
    void check_date(uint32_t packed, double time) const;
    void check_money(const uint8_t* payload) const;
    void check_char(uint32_t code_point) const;
    void check_datatype(uint32_t id) const;
    // Completes a map or hash! whose cells were decoded into the block held at `held` (the
    // copy appended to `target` is updated too).
    void finish_map(Cell* target, Cell* held) const;
    static void finish_hash(Cell* target, Cell* held);
    // Contexts: a new one with the words of the symbols (a repeated case family is invalid).
    struct ContextShape {
        uint32_t kind;
        bool stack;
        bool self;
        bool values;  // value records follow
    };
    // The caller's data-stack cell `held` keeps the new context alive.
    Off make_context(const ContextShape& shape, const std::vector<int32_t>& symbols,
                     Cell* held) const;
    // The function's spec must give exactly the context's words, in order.
    void check_function(const Cell* function) const;
    // An error! of the code, pushed (the code must name an error of the catalog).
    Cell* push_error(uint32_t code) const;
    // A native! or action! over the spec held at `spec`, pushed. The boot image defines the
    // entry's layout; a run-time stream must keep to it.
    Cell* push_native(uint32_t type, uint32_t index, Cell* spec) const;
    // Boot mode's word-with-value step: the word at position `word_at` of the target gets the
    // value after it, and the target's tail moves back to the word.
    static void assign_word_value(Cell* target, uint32_t word_at);
};

}  // namespace zem::zembin
