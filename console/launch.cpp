#include "console/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"

namespace zem::launch {

namespace {

[[noreturn]] void fail(ErrorId id, const char* path) {
    Cell* name = string::from_text(path, uint32_t(std::strlen(path)), string::ENCODING_UTF8);
    fire(id, name);
}

bool read_all(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, size_t(n));
    }
    ::close(fd);
    return true;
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

void run_script(const char* path) {
    std::string text;
    if (!read_all(path, text)) fail(ErrorId::access_cannot_open, path);
    size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    Cell* result = stack::push(&unset_value);
    Cell* code = stack::push(&unset_value);
    lexer::transcode(code, reinterpret_cast<const uint8_t*>(text.data()) + skip,
                     uint32_t(text.size() - skip), lexer::Modes{});
    const int32_t body = find_header(code);
    if (body < 0) fail(ErrorId::syntax_no_header, path);
    code->w1 += uint32_t(body);
    Cell* saved = stack::arguments;
    stack::arguments = result;
    interpreter::eval_block(code, true);
    // A break, continue, return or exit that no construct of the script took ends here.
    runtime::thrown = 0;
    stack::arguments = saved;
    stack::top = result;
}

void launch() {
    if (runtime::arg_count < 2) return;
    run_script(runtime::arg_list[1]);
}

}  // namespace zem::launch
