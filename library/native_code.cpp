#include "library/native_code.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "datatypes/function.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::library::native_code {

namespace {

struct Entry {
    const char* word;  // the global word the library function is set to
    bool (*code)();
};
constexpr Entry ENTRIES[] = {
    {"load-json", load_json},
    {"to-json", to_json},
};

}  // namespace

void attach() {
    const char* off = std::getenv("ZEM_NO_NATIVE");
    if (off && *off && std::strcmp(off, "0") != 0) return;
    interpreter::run_native_code = run;
    for (int32_t i = 0; i < int32_t(std::size(ENTRIES)); i++) {
        Cell* word = word::push_global(symbol::make(ENTRIES[i].word));
        const Cell* value = word::get(word);
        if (type_of(*value) == TYPE_FUNCTION && (value->header & function::FLAG_LIBRARY)) {
            Cell* entry = function::extension(value, 3);
            *entry = Cell{TYPE_INTEGER, 0, uint32_t(i + 1), 0};
        }
        stack::top = word;
    }
}

bool run(int32_t entry) {
    if (entry < 1 || entry > int32_t(std::size(ENTRIES))) return false;
    Cell* top = stack::top;
    bool done = false;
    try {
        done = ENTRIES[entry - 1].code();
    } catch (const std::bad_alloc&) {
        // The body would have raised no-memory where the C++ heap ran out.
        fire(ErrorId::internal_no_memory);
    }
    if (done) return true;
    stack::top = top;
    return false;
}

}  // namespace zem::library::native_code
