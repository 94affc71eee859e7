// What the compact and the aligned writers share: the symbol list and the reference state.
//
// Reference state: `counter` is the index the next value written at the current level will have
// among its container's children. Each level entered adds a step (its parent step and its own
// index), so the steps form a tree of paths and `current` is the path of the level being
// written: a series or context met for the first time is recorded with the step of its level;
// met again, it is written as a reference to the path read back from that step. One step a
// level keeps the state linear in the data, however deep. Each level is also on the cycle stack,
// so nesting deeper than it raises too-deep, as mold does. The state belongs to one encode, so
// nothing of it outlives the encode, even when a refused value ends it early.
// Node offsets serve as keys: writers hold node compaction off while they run. Values are taken
// by copy: extracting an image's pixels allocates, and buffers move.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/cell.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/memory.hpp"

namespace zem::zembin {

struct Writer {
    struct Step {
        uint32_t parent;  // the enclosing level's step number, 0 at the top
        uint32_t index;   // the level's own index among its container's children
    };
    uint32_t counter = 0;
    uint32_t current = 0;     // step number (from 1) of the level being written, 0 at the top
    std::vector<Step> steps;  // step n is steps[n - 1]
    std::unordered_map<Off, uint32_t> paths;  // a recorded series or context: its step number
    cycles::Scope depth_scope;  // the cycle stack as it was before the encode
    // Symbols in order of first use (exact ids), with their names and the offset of each name.
    std::vector<int32_t> symbols;
    std::unordered_map<int32_t, uint32_t> entries;
    std::string names;
    std::vector<uint32_t> name_offsets;
    uint32_t name_alignment = 1;  // each name with its NUL padded to a multiple of this

    uint32_t symbol_entry(int32_t id);
    uint32_t find_shared_path(Off key) const;  // its step number, 0 when not recorded
    std::vector<uint32_t> path_of(uint32_t step) const;  // the indexes from the top down
    void push_index(Off key);  // the value's own index pushed, its key recorded
    void pop_index();
    void reset_paths();  // the next value stands alone
    static void enter();  // C stack check
    [[noreturn]] static void refuse(const Cell& value);  // access no-codec
    static bool global_word(const Cell& word);
    static uint32_t owner_type(Off ctx);
    static Cell function_body(const Cell& function);  // none becomes a block with no node
    static uint32_t cells_in(Off node);
    // Steps both variants take alike. A map! writes only the pairs whose value is set.
    static uint32_t live_map_cells(Off node);
    template <class F>
    static void each_live_pair(Off node, F&& write) {
        // Each cell is looked up afresh: writing a value can move buffers.
        const auto cell = [node](uint32_t i) { return at<Cell>(buffer_of(node)->head)[i]; };
        const uint32_t n = cells_in(node);
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            if (cell(i + 1).header == 0) continue;
            write(cell(i));
            write(cell(i + 1));
        }
    }
    // A context's value records follow unless it lives on the stack or every value is unset.
    static bool context_values_written(Off ctx);
    // The image's ARGB pixels appended to out (zeros when it has no data).
    static void append_pixels(std::vector<uint8_t>& out, const Cell& image, uint32_t width,
                              uint32_t height);
};

}  // namespace zem::zembin
