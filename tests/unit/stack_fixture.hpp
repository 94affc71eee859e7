// A fresh memory manager, root block and pair of stacks for each test, with whatever state other
// suites left put back afterwards (errors raised before the stacks exist travel as a bare code,
// which those suites rely on).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "datatypes/datatype.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem::test {

constexpr uint32_t BODY = 9001, ANON = 9002, NOT_FOUND = 9003;

inline Cell word(uint32_t symbol, Off context = 0) { return Cell{TYPE_WORD, context, symbol, 0}; }
inline Cell integer(int32_t v) { return Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(v), 0}; }

class Stacks : public testing::Test {
protected:
    memory::Record saved_memory{};
    Cell saved_root{};
    Cell* saved_base = nullptr;
    Cell *saved_bottom, *saved_top, *saved_end, *saved_arguments, *saved_data, *saved_frames;
    CallFrame *saved_fbottom, *saved_ftop, *saved_fend;
    datatype::NameEntry saved_names[datatype::REGISTRY_ROWS];
    Actions saved_actions[datatype::REGISTRY_ROWS];
    uint32_t saved_top_id = 0;

    void SetUp() override {
        saved_memory = memory::record;
        saved_root = root::block;
        saved_base = root::base;
        saved_bottom = stack::bottom, saved_top = stack::top, saved_end = stack::end;
        saved_arguments = stack::arguments;
        saved_data = stack::data_vector, saved_frames = stack::frame_vector;
        saved_fbottom = stack::frames_bottom, saved_ftop = stack::frames_top;
        saved_fend = stack::frames_end;
        std::copy(std::begin(datatype::names), std::end(datatype::names), saved_names);
        std::copy(std::begin(datatype::actions), std::end(datatype::actions), saved_actions);
        saved_top_id = datatype::top_id;

        memory::init();
        root::init(0);
        stack::make_vectors();
        Cell not_found = word(NOT_FOUND);
        stack::init(BODY, ANON, not_found);
        datatype::init();
    }

    void TearDown() override {
        memory::free_all();
        memory::record = saved_memory;
        root::block = saved_root;
        root::base = saved_base;
        stack::bottom = saved_bottom, stack::top = saved_top, stack::end = saved_end;
        stack::arguments = saved_arguments;
        stack::data_vector = saved_data, stack::frame_vector = saved_frames;
        stack::frames_bottom = saved_fbottom, stack::frames_top = saved_ftop;
        stack::frames_end = saved_fend;
        stack::throw_start = nullptr;
        std::copy(std::begin(saved_names), std::end(saved_names), datatype::names);
        std::copy(std::begin(saved_actions), std::end(saved_actions), datatype::actions);
        datatype::top_id = saved_top_id;
        runtime::thrown = 0;
        runtime::raised = RaisedError{};  // its cells name nodes of the memory just freed
    }

    // The code the body ended with (0 when it completed); the throw is taken and cleared.
    template <class F>
    static uint32_t run(uint32_t filter, F&& body) {
        uint32_t code = catch_region(filter, body);
        runtime::thrown = 0;
        return code;
    }
};

}  // namespace zem::test
