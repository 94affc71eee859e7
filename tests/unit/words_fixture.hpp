// Symbols, the global context and the well-known words over fresh stacks, made as start-up makes
// them, with collections on so the stress modes reach the tests. Nodes may be renumbered at any
// allocation (ZEM_GC_NODES): tests keep values on the data stack and read nodes from there.
#pragma once
#include <optional>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/entry.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/value_slots.hpp"
#include "runtime/words.hpp"
#include "stack_fixture.hpp"

namespace zem::test {

class Words : public Stacks {
protected:
    bool saved_active = false;
    int32_t saved_booting = 0;
    collector::Roots saved_roots{};
    Cell saved_slots{};
    RaisedError saved_raised{};

    void SetUp() override {
        Stacks::SetUp();
        saved_active = collector::active;
        saved_booting = runtime::booting;
        saved_roots = collector::roots;
        saved_slots = value_slots::block;
        saved_raised = runtime::raised;
        collector::roots = {};
        value_slots::block = Cell{TYPE_NONE, 0, 0, 0};
        runtime::raised = {};
        case_::init();
        cycles::init();
        symbol::init();
        context::init();
        word::init();
        lit_word::init();
        set_word::init();
        get_word::init();
        refinement::init();

        runtime::booting = 1;
        symbol::make_table();
        context::make_global();
        symbol::make_index();
        datatype::make_words();
        words::build();
        words::build_refinements();
        words::build_issues();
        runtime::booting = 0;
        collector::active = true;
    }

    void TearDown() override {
        collector::active = saved_active;
        runtime::booting = saved_booting;
        collector::roots = saved_roots;
        value_slots::block = saved_slots;
        runtime::raised = saved_raised;
        hashtable::symbol_resolve = nullptr;
        context::object_fire_on_set = nullptr;
        cycles::reset();
        Stacks::TearDown();
    }

    static int32_t sym(const char* name) { return symbol::make(name); }

    // A word of the given kind bound to the global context, on the data stack.
    static Cell* global(const char* name, uint32_t type = TYPE_WORD) {
        Cell* w = word::push_global(sym(name));
        w->header = type;
        return w;
    }

    // A block of the given cells on the data stack.
    static Cell* block_of(std::initializer_list<Cell> cells, uint32_t type = TYPE_BLOCK) {
        // The cells given are copies the collector does not see: their nodes must not move.
        const bool compaction = collector::node_compaction;
        collector::node_compaction = false;
        const Cell made{type, 0, memory::alloc_cells(int64_t(cells.size()) + 1), 0};
        collector::node_compaction = compaction;
        Cell* b = stack::push(&made);
        SeriesBuffer* buffer = buffer_of(b->w2);
        for (const Cell& c : cells) {
            *at<Cell>(buffer->tail) = c;
            buffer->tail += sizeof(Cell);
        }
        return b;
    }
    static Cell* cells_of(const Cell* block) { return at<Cell>(buffer_of(block->w2)->head) + block->w1; }

    // The error the body raised inside a try frame, or none.
    template <class F>
    static std::optional<ErrorId> error_of(F&& body) {
        Cell* base = stack::top;
        Cell t = word(1);
        stack::push_try_frame(&t);
        runtime::fired = ErrorId::internal_not_done;
        if (run(THROW_ERROR, [&] {
                body();
                stack::pop_frame();
            })) {
            stack::top = base;
            return runtime::fired;
        }
        stack::top = base;
        return std::nullopt;
    }

    // The text a form or mold slot wrote, and the budget it answered.
    static std::string text_of(Cell* buffer) { return string::to_utf8(buffer); }
    static Cell* new_buffer() { return string::make_at(stack::push_reserve(), 16); }
};

}  // namespace zem::test
