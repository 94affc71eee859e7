// The evaluator over the lexer fixture: the interpreter and its callback hooks set up, the natives
// table and the hooks a test may change put back afterwards, and a log test natives write to.
#pragma once
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "datatypes/error.hpp"
#include "datatypes/object.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_table.hpp"
#include "lexer_fixture.hpp"
#include "runtime/ownership.hpp"
#include "runtime/sort.hpp"

namespace zem::test {

class Evaluating : public Lexing {
protected:
    static inline std::vector<std::string> log;
    natives::Entry saved_table[natives::ROOM + 1];
    sort::CallComparator saved_comparator = nullptr;

    void SetUp() override {
        Lexing::SetUp();
        std::copy(std::begin(natives::table), std::end(natives::table), saved_table);
        saved_comparator = sort::call_comparator;
        interpreter::init();
        callback::init();
        log.clear();
    }

    void TearDown() override {
        std::copy(std::begin(saved_table), std::end(saved_table), natives::table);
        sort::call_comparator = saved_comparator;
        object::call_function = nullptr;
        object::eval_body = nullptr;
        ownership::object_fire_on_deep_change = nullptr;
        error::interpreter_near = nullptr;
        log.clear();
        Lexing::TearDown();
    }
};

}  // namespace zem::test
