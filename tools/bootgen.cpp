// zem-bootgen OUT: writes the boot image that `zem` starts from: the definitions of boot/ (the
// datatype words, the predefined typesets, the action and native words with their specs) as
// word-with-value records, then each library and console module as its name and the block of its
// source.
// The tool starts from the source texts (so the library must boot from them); the image is then
// read back in boot mode, and every word must come back with the value it had and every module
// as it was, or the tool fails. The output is the same bytes on every run: symbols in order of
// first use, no addresses.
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
#include "library/library.hpp"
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

    // The modules: name, then the source as the scanner reads it (a byte-order mark skipped).
    Cell* modules = block::push_only(64);
    std::vector<const boot_load::Source*> texts;
    for (const boot_load::Source* m = library::zem_library_sources; m->name; ++m) texts.push_back(m);
    for (const boot_load::Source* m = library::zem_view_sources; m->name; ++m) texts.push_back(m);
    for (const boot_load::Source* m = library::zem_console_sources; m->name; ++m) texts.push_back(m);
    for (const boot_load::Source* m : texts) {
        Cell* name = string::from_text(m->name, uint32_t(std::strlen(m->name)), string::ENCODING_UTF8);
        block::append_copy(modules, name);
        size_t skip = std::strncmp(m->text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        Cell* code = stack::push(modules);
        lexer::transcode(code, reinterpret_cast<const uint8_t*>(m->text + skip),
                         uint32_t(std::strlen(m->text + skip)), {});
        block::append_copy(modules, code);
        stack::top = name;
    }
    const std::string modules_before = mold_all(modules);

    Cell* image = zembin::encode_boot(definitions, modules);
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
    Cell* target = block::push_only(64);
    zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
    if (mold_all(target) != modules_before) fail("the image changes the library's modules");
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

int main(int argc, char** argv) {
    static const boot_load::Texts texts{boot_load::zem_boot_typesets, boot_load::zem_boot_actions,
                                        boot_load::zem_boot_natives, library::zem_library_sources,
                                        library::zem_view_sources, library::zem_console_sources};
    boot_load::texts = &texts;
    runtime::entry(argc, argv, write_image);
}
