// Every unit test leaves the memory manager's record as it found it. A test that starts a manager
// of its own and keeps its frames leaves runs behind in the arena: the first-fit layout the next
// tests see then depends on which tests ran before them, and the order tests run in changes with
// the link.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.hpp"

namespace zem {
namespace {

bool same(const memory::Record& a, const memory::Record& b) {
    return a.used == b.used && a.node_frames == b.node_frames && a.node_frames_tail == b.node_frames_tail &&
           a.current_node_frame == b.current_node_frame && a.series_frames == b.series_frames &&
           a.current_series_frame == b.current_series_frame && a.series_frames_tail == b.series_frames_tail &&
           a.initial_frame_size == b.initial_frame_size && a.frame_size == b.frame_size &&
           a.max_frame_size == b.max_frame_size && a.big_frames == b.big_frames;
}

class RecordKept : public testing::EmptyTestEventListener {
    memory::Record before{};
    void OnTestStart(const testing::TestInfo&) override { before = memory::record; }
    // Runs ahead of the result printer (end events go to the listeners in reverse order), so the
    // failure counts for the test that left the record changed.
    void OnTestEnd(const testing::TestInfo&) override {
        if (!same(before, memory::record))
            ADD_FAILURE() << "the test left the memory manager's record changed: frames it made stay in the arena";
    }
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new RecordKept);
    return true;
}();

}  // namespace
}  // namespace zem
