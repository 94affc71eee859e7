#include "runtime/entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compression/coder.hpp"
#include "datatypes/action.hpp"
#include "datatypes/binary.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/char.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/port.hpp"
#include "datatypes/datatype.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/hash.hpp"
#include "datatypes/issue.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/map.hpp"
#include "datatypes/money.hpp"
#include "datatypes/native.hpp"
#include "evaluator/host/process.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/paren.hpp"
#include "datatypes/path.hpp"
#include "datatypes/percent.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_like.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/time.hpp"
#include "datatypes/triple.hpp"
#include "parse/parse.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/vector.hpp"
#include "datatypes/word.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/words.hpp"
#include "console/launch.hpp"
#include "terminal-ui/platform.hpp"
#include "view/event.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/boot_load.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/checksum.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives.hpp"
#include "evaluator/random.hpp"
#include "library/library.hpp"
#include "scanner/lexer.hpp"
#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/externals.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/platform/faults.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/platform/vmem.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/quit.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/system_object.hpp"
#include "runtime/throw.hpp"
#include "runtime/value_slots.hpp"
#include "zembin/zembin.hpp"

// The boot image (boot/image.S), linked into the programs that start from it; the image writer
// has none.
extern "C" {
__attribute__((weak)) extern const uint8_t zem_boot_image[];
__attribute__((weak)) extern const uint8_t zem_boot_image_end[];
}

namespace zem::runtime {

int32_t arg_count = 0;
char** arg_list = nullptr;
int32_t booting = 0;
uintptr_t machine_stack_base = 0;

namespace {

// The runtime thread's stack: reserved, not committed, so deep recursion costs only what it
// touches. A guard area below it turns a runaway into runtime error 19. The sanitizer cleans
// the stack at each throw only for stacks below 64 MiB, so its build runs on a smaller one.
#ifdef ZEM_ASAN
constexpr size_t RUNTIME_STACK_SIZE = size_t{56} << 20;
#else
constexpr size_t RUNTIME_STACK_SIZE = size_t{512} << 20;
#endif
constexpr size_t STACK_GUARD_SIZE = size_t{1} << 20;

// Lowest usable stack address of the calling thread, found on first use.
thread_local uintptr_t stack_limit = 0;

uintptr_t find_stack_limit() {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(low) + guard;
}

void command_line(int argc, char** argv) {
    arg_list = static_cast<char**>(alloc(sizeof(char*) * (static_cast<size_t>(argc) + 1)));
    for (int i = 0; i < argc; ++i) {
        size_t n = std::strlen(argv[i]) + 1;
        arg_list[i] = static_cast<char*>(alloc(n));
        std::memcpy(arg_list[i], argv[i], n);
    }
    arg_list[argc] = nullptr;
    arg_count = argc;
}

void install_exception_filter(int argc, char** argv) {
    platform::install_fault_handlers();
    command_line(argc, argv);
}

// The start-up phases, in the order boot() runs them; an empty one is a service of a later step.
void random_init() {
    random::init();
}
void memory_init() {
    memory::init();
}
void externals_init() {
    externals::init();
}
void datatype_registry_init() {
    datatype::init_registry();
}
void datatype_inits() {
    // Each parent before its children. The types of later steps take their places in this order
    // as their modules arrive: the imaging factory and image! after point3D!.
    datatype::init();
    unset::init();
    none::init();
    logic::init();
    series::init();
    block::init();
    string::init();
    binary::init();
    integer::init();
    symbol::init();
    context::init();
    word::init();
    lit_word::init();
    set_word::init();
    get_word::init();
    refinement::init();
    char_::init();
    native::init();
    action::init();
    op::init();
    path::init();
    lit_path::init();
    set_path::init();
    get_path::init();
    function::init();
    routine::init();
    paren::init();
    issue::init();
    url::init();
    file::init();
    object::init();
    bitset::init();
    triple::init();
    float_::init();
    typeset::init();
    error::init();
    vector::init();
    map::init();
    hash::init();
    pair::init();
    percent::init();
    tuple::init();
    time_::init();
    tag::init();
    email::init();
    handle::init();
    date::init();
    port::init();
    money::init();
    ref::init();
    point::init_2d();
    point::init_3d();
    image::init();
}
void actions_register_all() {
    actions::register_all();
}
void memory_first_frames() {
    memory::alloc_node_frame(NODE_FRAME_NODES);
    memory::alloc_series_frame();
}
void root_block_init() {
    root::init(0);  // the boot image will tell how many values it brings
}
void stack_vectors_init() {
    stack::make_vectors();
    stack::init();
}
void symbols_block_init() {
    symbol::make_table();
}
void global_context_init() {
    context::make_global();
}
void case_init() {
    case_::init();
}
void symbol_table_init() {
    symbol::make_index();
}
void datatype_make_words() {
    datatype::make_words();
}
void words_build() {
    words::build();
}
void words_build_refinements() {
    words::build_refinements();
}
void words_build_issues() {
    words::build_issues();
}
void natives_register_all() {
    natives::init();
}
void parse_init() {
    parse::init();
}
void ownership_init() {
    ownership::init();
}
void checksum_init_methods() {
    checksum::init_methods();
}
void compress_init_method_symbols() {
    coder::init_method_symbols();
}
void process_init() {
    process::init();
}
void stack_init() {
    stack::set_frame_names(words::_body_tag->w2, words::_anon_tag->w2, *words::_not_found);
}
void lexer_init() {
    lexer::init();
}
// The definitions and the library's modules come from the boot image; the image writer, which
// has none yet, loads the definitions from their texts.
void zembin_load_boot_image() {
    if (boot_load::texts) {
        boot_load::load_definitions(*boot_load::texts);
        return;
    }
    if (!zem_boot_image) {
        std::fputs("Error: Not a Zembin file!\n", stderr);
        std::_Exit(1);
    }
    boot_load::set_datatype_words();
    Cell* first = zembin::load_boot_image(zem_boot_image, zem_boot_image_end - zem_boot_image, true);
    library::modules = first;
    library::module_count = uint32_t(root::length() - (first - root::base)) / 2;
    boot_load::fill_missing_natives();
}
void interpreter_init() {
    interpreter::init();
    callback::init();
}
void value_slots_init() {
    value_slots::init();
}
void collector_reset_stats() {
    collector::reset_stats();
}

void module_statics() {
    platform::console_save_attributes();
    cycles::init();
}
void literal_setup() {}
// The part of the library's top level that exists so far: the system object with the error
// catalog, from which every error is made from now on.
void library_top_level() {
    system_object::init();
    library::run_top_level();
}
void event_init() {
    event::init();
}
void view_top_level() {
    gui::register_routines();
    event::register_routines();
    library::run_view();
}
void console_top_level() {
    launch::top_level();
}
void cli_console_launch() {
    launch::launch();
}

// The runtime start-up proper.
void boot() {
    booting = 1;
    print_hooks::init();
    platform::init();
    random_init();
    memory_init();
    externals_init();
    datatype_registry_init();
    datatype_inits();
    actions_register_all();
    memory_first_frames();
    root_block_init();
    stack_vectors_init();
    symbols_block_init();
    global_context_init();
    case_init();
    symbol_table_init();
    datatype_make_words();
    words_build();
    words_build_refinements();
    words_build_issues();
    natives_register_all();
    parse_init();
    ownership_init();
    checksum_init_methods();
    compress_init_method_symbols();
    process_init();
    stack_init();
    lexer_init();
    zembin_load_boot_image();
    interpreter_init();
    value_slots_init();
    collector_reset_stats();
}

struct Start {
    int argc;
    char** argv;
    LaunchFn launch;
};

[[noreturn]] void run(const Start& start) {
    install_exception_filter(start.argc, start.argv);
    // The outermost region takes every code: what reaches it ends the process.
    uint32_t code = catch_region(THROW_ANY, [&] {
        module_statics();
        machine_stack_base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        boot();
        literal_setup();
        collector::active = true;
        booting = 0;
        library_top_level();
        booting = 1;
        event_init();
        booting = 0;
        view_top_level();
        console_top_level();
        // The console's launch runs inside a function frame of its own name.
        Cell* launch = word::push_global(symbol::make("launch"));
        stack::push_function_frame(launch, 0);
        start.launch();
        stack::pop_function_frame();
    });
    if (code != 0) top_level_handler();
    quit(0, 0);
}

struct RuntimeThread {
    Start start;
    uintptr_t limit;
};

void* runtime_thread(void* arg) {
    auto* thread = static_cast<RuntimeThread*>(arg);
    stack_limit = thread->limit;
    run(thread->start);
}

// The runtime runs on a thread of its own with a large reserved stack. Answers false when that
// thread cannot be made; the runtime then runs on the caller's stack as the system gave it.
bool run_on_runtime_thread(const Start& start) {
    size_t total = RUNTIME_STACK_SIZE + STACK_GUARD_SIZE;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    auto low = reinterpret_cast<uintptr_t>(base);
    pthread_attr_t attr;
    pthread_t thread;
    RuntimeThread arg{start, low + STACK_GUARD_SIZE};
    bool made = mprotect(base, STACK_GUARD_SIZE, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0;
    if (made) {
        platform::set_stack_guard(low, low + STACK_GUARD_SIZE);
        made = pthread_attr_setstack(&attr, base, total) == 0 &&
               pthread_create(&thread, &attr, runtime_thread, &arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!made) {
        platform::set_stack_guard(0, 0);
        munmap(base, total);
        return false;
    }
    // Signals sent to the process (window size, interrupt, hang-up) go to the runtime thread:
    // its handlers must interrupt the read or the evaluation that thread is in.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_join(thread, nullptr);  // the runtime thread ends the process itself
    return true;
}

}  // namespace

void entry(int argc, char** argv, LaunchFn launch) {
    std::fesetenv(FE_DFL_ENV);
    tracked = {nullptr, nullptr};
    Start start{argc, argv, launch};
    // The arena first: under a limited address space the runtime thread's stack is what gives
    // way (the runtime then runs on this thread's stack); without the arena nothing can run, and
    // memory::init says so.
    catch_region(THROW_VMEM, [] { platform::reserve_arena(); });
    if (!run_on_runtime_thread(start)) run(start);
    quit(0, 0);
}

void entry(int argc, char** argv) { entry(argc, argv, cli_console_launch); }

size_t c_stack_remaining() {
    if (stack_limit == 0) stack_limit = find_stack_limit();
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > stack_limit ? here - stack_limit : 0;
}

void exit() {
    memory::free_all();
    free_tracked();
}

}  // namespace zem::runtime
