#include "evaluator/source.hpp"

#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"

namespace zem::source {

int32_t find_header(const Cell* block) {
    const int32_t zem = symbol::resolve(symbol::make("Zem"));
    const Cell* cells = at<Cell>(buffer_of(block->w2)->head) + block->w1;
    const int32_t n = int32_t(series::length_from_head(const_cast<Cell*>(block)));
    for (int32_t i = 0; i + 1 < n; i++)
        if (type_of(cells[i]) == TYPE_WORD && symbol::resolve(int32_t(cells[i].w2)) == zem &&
            type_of(cells[i + 1]) == TYPE_BLOCK)
            return i + 2;
    return -1;
}

bool run(const char* text, size_t size) {
    const size_t skip = size >= 3 && std::string_view(text, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    Cell* result = stack::push(&unset_value);
    Cell* code = stack::push(&unset_value);
    lexer::transcode(code, reinterpret_cast<const uint8_t*>(text) + skip, uint32_t(size - skip),
                     lexer::Modes{});
    const int32_t body = find_header(code);
    if (body < 0) {
        stack::top = result;
        return false;
    }
    code->w1 += uint32_t(body);
    Cell* saved = stack::arguments;
    stack::arguments = result;
    interpreter::eval_block(code, true);
    // A break, continue, return or exit that no construct of the source took ends here.
    runtime::thrown = 0;
    stack::arguments = saved;
    stack::top = result;
    return true;
}

}  // namespace zem::source
