#include "library/library.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/native.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_table.hpp"
#include "evaluator/source.hpp"
#include "library/native_code.hpp"
#include "library/routines.hpp"
#include "runtime/heap.hpp"
#include "runtime/stack.hpp"
#include "datatypes/none.hpp"
#include "datatypes/unset.hpp"
#include "scanner/transcode.hpp"

namespace zem::library {

namespace {

// The start-up `routine`: a native in the table's last spare slot, which `make native!` refuses,
// taken out of the table once the library's top level has run.
constexpr uint32_t BOOT_ROUTINE = natives::ROOM;

[[noreturn]] void boot_failure(const std::string& message) {
    std::fprintf(stderr, "*** Start-up failure: %s\n", message.c_str());
    std::fflush(stderr);
    runtime::free_tracked();
    std::exit(1);
}

int32_t canon(const Cell& word) { return symbol::resolve(int32_t(word.w2)); }

// The data-stack cell where a record's call keeps its values: what the next record saved, or the
// running call's for the top record.
Cell* base_of(const CallFrame* f) {
    return f + 1 == stack::frames_top ? stack::arguments : at<Cell>((f + 1)->saved_arguments);
}

// The name of the nearest set-word expression that encloses the routine's own one (the object a
// routine is declared in, as in `GC: object [active?: routine ...]`), empty when there is none.
// The interpreter evaluates `name: value` in a record named by the set-word, which it pushes first.
std::string enclosing_name(int32_t own) {
    bool passed_own = false;
    for (const CallFrame* f = stack::frames_top - 1; f-- > stack::frames_bottom;) {
        if (frame_kind(f) != FRAME_NATIVE) continue;
        const Cell* first = base_of(f);
        if (first >= stack::top || type_of(*first) != TYPE_SET_WORD) continue;
        if (int32_t(first->w2 & FRAME_SYMBOL_MASK) != int32_t(frame_symbol(f))) continue;
        if (!passed_own && canon(*first) == own) {
            passed_own = true;
            continue;
        }
        return symbol::utf8(int32_t(first->w2));
    }
    return {};
}

// The word in the `name` field of the object a set-word is bound to, empty when there is none: a
// codec object put into system/codecs has no set-word of its own, so its routines are registered
// under its name (as in "PNG/decode").
std::string object_name(const Cell& set_word, int32_t name_symbol) {
    const Off node = set_word.w1;
    if (!node || context::kind_of(node) != context::KIND_OBJECT) return {};
    const int32_t n = context::find_word(node, name_symbol, true);
    if (n < 0) return {};
    const Cell* value = context::value_cell(node, n);
    return type_of(*value) == TYPE_WORD || type_of(*value) == TYPE_LIT_WORD
               ? symbol::utf8(int32_t(value->w2))
               : std::string();
}

// The return type id of a routine spec: 4 for `return: [logic!]`, 11 for `return: [integer!]`,
// -1 otherwise.
int32_t return_type(const Cell* spec) {
    // Made first: making a symbol may allocate, and the spec's cells are read after.
    const int32_t return_symbol = symbol::resolve(symbol::make("return"));
    const SeriesBuffer* b = buffer_of(spec->w2);
    const Cell* cells = at<Cell>(b->head);
    const uint32_t n = (b->tail - b->head) / sizeof(Cell);
    for (uint32_t i = spec->w1; i + 1 < n; i++) {
        if (type_of(cells[i]) != TYPE_SET_WORD || canon(cells[i]) != return_symbol) continue;
        const Cell& types = cells[i + 1];
        if (type_of(types) != TYPE_BLOCK) return -1;
        const SeriesBuffer* tb = buffer_of(types.w2);
        if (types.w1 >= (tb->tail - tb->head) / sizeof(Cell)) return -1;
        const Cell& first = at<Cell>(tb->head)[types.w1];
        if (type_of(first) != TYPE_WORD) return -1;
        const std::string name = symbol::utf8(int32_t(first.w2));
        return name == "logic!" ? TYPE_LOGIC : name == "integer!" ? TYPE_INTEGER : -1;
    }
    return -1;
}

// `routine spec body`: the routine! of the C++ entry registered under the name of the set-word
// the expression starts with.
void boot_routine(bool, const int32_t*) {
    // Made first: making a symbol may allocate, and the expression is read after.
    const int32_t name_symbol = symbol::make("name");
    const Cell* near = interpreter::near;
    const Cell* expression = nullptr;
    if (type_of(*near) == TYPE_BLOCK) {
        const SeriesBuffer* b = buffer_of(near->w2);
        if (near->w1 < (b->tail - b->head) / sizeof(Cell)) expression = at<Cell>(b->head) + near->w1;
    }
    if (!expression || type_of(*expression) != TYPE_SET_WORD)
        boot_failure("a routine of the library is declared without a set-word naming it");
    const std::string name = symbol::utf8(int32_t(expression->w2));
    std::string group = enclosing_name(canon(*expression));
    if (group.empty()) group = object_name(*expression, name_symbol);
    int32_t entry = group.empty() ? 0 : routine::find((group + "/" + name).c_str());
    if (!entry) entry = routine::find(name.c_str());
    if (!entry)
        boot_failure("the library's routine " + (group.empty() ? name : group + "/" + name) +
                     " has no implementation");
    Cell* spec = stack::arguments;
    routine::build(spec, spec + 1, entry, return_type(spec), false);
    stack::set_result(stack::get_top());
}

void install_boot_routine() {
    natives::table[BOOT_ROUTINE] = boot_routine;
    const char text[] = "spec [block!] body [block!]";
    Cell* spec = stack::push(&none_value);
    lexer::transcode(spec, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
    Cell* value = native::push(TYPE_NATIVE, BOOT_ROUTINE, spec);
    Cell* word = word::push_global(symbol::make("routine"));
    word::set(word, value);
    stack::top = spec;
}

// The start-up native must not outlive the start-up: when the library did not give `routine` a
// value of its own, the word is left unset; a copy kept elsewhere finds no entry.
void remove_boot_routine() {
    natives::table[BOOT_ROUTINE] = nullptr;
    Cell* word = word::push_global(symbol::make("routine"));
    const Cell* value = word::get(word);
    if (type_of(*value) == TYPE_NATIVE && value->w1 == BOOT_ROUTINE) word::set(word, &unset_value);
    stack::top = word;
}

struct BuildingLibrary {
    BuildingLibrary() { function::building_library = true; }
    ~BuildingLibrary() { function::building_library = false; }
};

}  // namespace

Cell* modules = nullptr;
uint32_t module_count = 0;

namespace {

// Evaluates the top-level code of the modules whose names start with the folder: from the texts
// when the image writer starts from them, else from the image.
void run_modules(const boot_load::Source* texts, const char* folder) {
    BuildingLibrary building;
    const size_t n = std::strlen(folder);
    if (boot_load::texts) {
        for (const boot_load::Source* s = texts; s->name; ++s)
            source::run(s->text, std::strlen(s->text), s->name);
        return;
    }
    for (uint32_t i = 0; i < module_count; ++i) {
        const std::string name = string::to_utf8(&modules[2 * i]);
        if (name.compare(0, n, folder) == 0) source::run_block(&modules[2 * i + 1], name.c_str());
    }
}

}  // namespace

void run_top_level() {
    routines::init();
    install_boot_routine();
    run_modules(boot_load::texts ? boot_load::texts->library : nullptr, "library/");
    remove_boot_routine();
    native_code::attach();
}

namespace {

void run_with_routines(const boot_load::Source* texts, const char* folder) {
    // The library's own `routine` (a function that refuses) comes back once the modules have run.
    Cell* word = word::push_global(symbol::make("routine"));
    Cell* saved = stack::push(word::get(word));
    install_boot_routine();
    run_modules(texts, folder);
    natives::table[BOOT_ROUTINE] = nullptr;
    word::set(word, saved);
    stack::top = word;
}

}  // namespace

void run_view() { run_with_routines(boot_load::texts ? boot_load::texts->view : nullptr, "view/"); }

void run_console() { run_with_routines(boot_load::texts ? boot_load::texts->console : nullptr, "console/"); }

}  // namespace zem::library
