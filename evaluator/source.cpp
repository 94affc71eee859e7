#include "evaluator/source.hpp"

#include <cctype>
#include <cstring>

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "scanner/lexer.hpp"
#include "scanner/transcode.hpp"

namespace zem::source {

namespace {

// A script's own text fails to load with nothing evaluated, so its error has no expression to
// show as its near position: while the text loads, errors show the source text around the
// fault instead. The interpreter's position is given back on every way out.
struct LoadingNear {
    Cell* const cell = interpreter::near;
    Rooted saved{cell ? *cell : unset_value};
    LoadingNear() { lexer::near_text = cell; }
    ~LoadingNear() {
        lexer::near_text = nullptr;
        if (cell) *cell = saved.value;
    }
};

// Evaluates the loaded code from the value after its header into the result cell below it.
void evaluate(Cell* result, Cell* code, int32_t body) {
    code->w1 += uint32_t(body);
    Cell* saved = stack::arguments;
    stack::arguments = result;
    interpreter::eval_block(code, true);
    // A break, continue, return or exit that no construct of the source took ends here.
    runtime::thrown = 0;
    stack::arguments = saved;
    stack::top = result;
}

}  // namespace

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

bool run(const char* text, size_t size, const char* name) {
    const size_t skip = size >= 3 && std::string_view(text, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const auto* start = reinterpret_cast<const uint8_t*>(text) + skip;
    const auto length = uint32_t(size - skip);
    Cell* result = stack::push(&unset_value);
    Cell* code = stack::push(&unset_value);
    int32_t body;
    {
        LoadingNear near;
        lexer::transcode(code, start, length, lexer::Modes{});
        body = find_header(code);
        if (body < 0 && name) {
            // Nothing is at fault in particular: the text's first line that holds anything.
            const uint8_t* first = start;
            while (first < start + length && std::isspace(*first)) ++first;
            if (near.cell) *near.cell = *lexer::push_near_text(start, start + length, first);
            Cell* file = string::from_text(name, uint32_t(std::strlen(name)), string::ENCODING_UTF8);
            fire(ErrorId::syntax_no_header, file);
        }
    }
    if (body < 0) {
        stack::top = result;
        return false;
    }
    evaluate(result, code, body);
    return true;
}

bool run_block(const Cell* block, const char* name) {
    Cell* result = stack::push(&unset_value);
    Cell* code = stack::push(block);
    const int32_t body = find_header(code);
    if (body < 0) {
        if (name)
            fire(ErrorId::syntax_no_header,
                 string::from_text(name, uint32_t(std::strlen(name)), string::ENCODING_UTF8));
        stack::top = result;
        return false;
    }
    evaluate(result, code, body);
    return true;
}

}  // namespace zem::source
