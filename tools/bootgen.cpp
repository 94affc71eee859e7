// zem-bootgen OUT: writes the boot image of the definitions in boot/ (the datatype words, the
// predefined typesets, the action and native words with their specs) as a binary value stream
// of word-with-value records. The runtime starts from its embedded sources as usual; the image is
// then read back in boot mode, and every word must come back with the value it had, or the tool
// fails. The output is the same bytes on every run: symbols in order of first use, no addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/boot_load.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/stack.hpp"
#include "scanner/lexer.hpp"
#include "scanner/transcode.hpp"
#include "zembin/zembin.hpp"

using namespace zem;

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "zem-bootgen: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void add_definition(Cell* definitions, int32_t symbol) {
    Cell* w = word::push_global(symbol);
    Cell* v = stack::push(word::get(w));
    block::append_copy(definitions, w);
    block::append_copy(definitions, v);
    stack::top = w;
}

// Every `word: make kind [...]` row of a definitions text, in order.
void add_rows(Cell* definitions, const char* text) {
    Cell* rows = stack::push(definitions);
    lexer::transcode(rows, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
    const uint32_t n = series::length_from_head(rows);
    for (uint32_t i = 2; i < n; i += 4) {
        const Cell row = at<Cell>(buffer_of(rows->w2)->head)[i];
        if (type_of(row) != TYPE_SET_WORD) fail("a definitions row does not start with a set-word");
        add_definition(definitions, int32_t(row.w2));
    }
    stack::top = rows;
}

std::string mold_all(Cell* v) {
    Cell* buffer = string::make_at(stack::push_reserve(), 16);
    datatype::actions[type_of(*v)].mold(v, buffer, false, true, false, nullptr, INT32_MAX, 0);
    std::string s = string::to_utf8(buffer);
    stack::top = buffer;
    return s;
}

void write_image() {
    if (runtime::arg_count != 2) fail("usage: zem-bootgen OUT");
    Cell* definitions = block::push_only(512);
    for (uint32_t t = 1; t < datatype::REGISTRY_ROWS; ++t)
        if (datatype::registered(t)) add_definition(definitions, symbol::make(datatype::names[t].name));
    add_rows(definitions, boot_load::zem_boot_typesets);
    add_rows(definitions, boot_load::zem_boot_actions);
    add_rows(definitions, boot_load::zem_boot_natives);

    const uint32_t n = series::length_from_head(definitions) / 2;
    std::vector<std::string> before(n);
    for (uint32_t i = 0; i < n; ++i) {
        Cell* v = stack::push(&at<Cell>(buffer_of(definitions->w2)->head)[2 * i + 1]);
        before[i] = mold_all(v);
        stack::top = v;
    }

    Cell* image = zembin::encode_boot(definitions);
    const SeriesBuffer* b = buffer_of(image->w2);
    const std::vector<uint8_t> bytes(at<uint8_t>(b->head), at<uint8_t>(b->tail));

    // Read back: with every word cleared first, the words get their values again and nothing
    // stays in the target.
    const Cell none{TYPE_NONE, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        Cell* w = stack::push(&at<Cell>(buffer_of(definitions->w2)->head)[2 * i]);
        word::set(w, &none);
        stack::top = w;
    }
    Cell* target = block::push_only(1);
    zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
    if (series::length_from_head(target) != 0) fail("the image left values behind");
    for (uint32_t i = 0; i < n; ++i) {
        Cell* w = stack::push(&at<Cell>(buffer_of(definitions->w2)->head)[2 * i]);
        Cell* v = stack::push(word::get(w));
        if (mold_all(v) != before[i]) fail("the image changes " + symbol::utf8(int32_t(w->w2)));
        stack::top = w;
    }

    std::FILE* out = std::fopen(runtime::arg_list[1], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
        fail(std::string("cannot write ") + runtime::arg_list[1]);
}

}  // namespace

int main(int argc, char** argv) { runtime::entry(argc, argv, write_image); }
