/*
 * Gives the library its routines in C++: a routine reads its arguments in place on the data stack
 * through arg, and hands back its value through result or one of its typed forms, or leaves by
 * fire, which does not return. init enters the functions by name in the routine registry from the
 * tables near the end, then hands over to the image and codec routines. It also fills the two
 * pieces of state the bodies rely on, the typeset symbols and the clipboard's root cell, so it has
 * to run before a typeset predicate or a clipboard routine is called. Failures of system calls
 * become script errors that carry the argument, so that the message can show it.
 */
#include "library/routines.hpp"
#include "library/routines_codec.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/host/file_io.hpp"
#include "evaluator/host/os_info.hpp"
#include "evaluator/host/clipboard.hpp"
#include "evaluator/natives_function.hpp"
#include "evaluator/natives_table.hpp"
#include "evaluator/trace_hook.hpp"
#include "library/routines_image.hpp"
#include "runtime/collector.hpp"
#include "runtime/heap.hpp"
#include "runtime/fire.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::library::routines {

namespace {

// The largest int32_t; write_stdout hands it to mold_dispatch in place of a real limit.
constexpr int32_t NO_BUDGET = 2147483647;

// The shift native's refinements: /left, /logical.
constexpr uint32_t INDEX_SHIFT = 53;

// The in-process clipboard: none, or a copy of the last value written (a root cell).
Cell* clipboard = nullptr;

// The address of the live argument cell, not a copy. The index is not checked, so it must stay
// below the number of arguments the routine takes.
Cell* arg(int32_t n) { return stack::arguments + n; }
void result(const Cell& value) { stack::set_result(&value); }
// A logic! keeps its truth in w1, as 1 or 0; make_private_dir and trace_set_tracing read their
// logic arguments from the same field.
void logic_result(bool v) { result(Cell{TYPE_LOGIC, v ? 1u : 0u, 0, 0}); }
// An integer! keeps its 32 bits in w2, so -1 is stored as 0xFFFFFFFF and comes back negative once
// cast to int32_t.
void integer_result(int32_t v) { result(Cell{TYPE_INTEGER, 0, uint32_t(v), 0}); }

// Script expect-arg naming the running routine, the argument's datatype and its spec word.
[[noreturn]] void fire_expect_arg(int32_t n, const char* word) {
    const Cell where = stack::running_function_name();
    // A datatype! cell names a type by its id in w1; here it is the type the caller really passed.
    const Cell datatype{TYPE_DATATYPE, type_of(*arg(n)), 0, 0};
    // The word is only a name for the message: context 0 and index -1 leave it unbound.
    const Cell w{TYPE_WORD, 0, uint32_t(symbol::make(word)), 0xFFFFFFFFu};
    fire(ErrorId::script_expect_arg, &where, &datatype, &w);
}

// A file! argument as the platform's path: its UTF-8 text (the platform's form here). A NUL
// would cut the path short at the system call, so such a path is refused.
std::string os_path(Cell* file) { return file::to_os_path(file); }

// --- Process and assignment -----------------------------------------------------------------

void quit_return() {
    // The status is taken into a local first, so that no cell is read once free_tracked has run.
    // The system passes only the low 8 bits to the parent process: 256 arrives as 0.
    const int32_t status = integer::get(arg(0));
    runtime::free_tracked();
    std::fflush(stdout);
    std::exit(status);
}

void set_quiet() {
    // The four word types that can name a variable are let through; any other type raises
    // expect-arg before anything is set.
    const uint32_t t = type_of(*arg(0));
    if (t != TYPE_WORD && t != TYPE_SET_WORD && t != TYPE_GET_WORD && t != TYPE_LIT_WORD)
        fire_expect_arg(0, "word");
    // The context comes from the word's own cell (w1), so a word bound to an object or function is
    // set there and not in the global context.
    context::set_in(arg(0), arg(1), arg(0)->w1, false);
    // The result is the value set, not the word, so the call can stand where the value is wanted.
    result(*arg(1));
}

void set_slot_quiet() {
    const uint32_t t = type_of(*arg(0));
    // The range test takes in all path types at once and depends on their ids being consecutive
    // from TYPE_PATH to TYPE_GET_PATH. A path type numbered outside that range would be refused.
    if (t != TYPE_BLOCK && t != TYPE_PAREN && (t < TYPE_PATH || t > TYPE_GET_PATH))
        fire_expect_arg(0, "series");
    const SeriesBuffer* b = buffer_of(arg(0)->w2);
    // The sum is made in 64 bits: an index times the cell size can pass 32 bits, and a wrapped
    // offset could land below the tail and pass the next test.
    const uint64_t at_cell = uint64_t(b->head) + uint64_t(arg(0)->w1) * sizeof(Cell);
    // A position at or past the tail stores nothing and raises nothing. With two cells, index 1 is
    // overwritten and index 2 is left alone; the series never grows here.
    if (at_cell < b->tail) *at<Cell>(Off(at_cell)) = *arg(1);
    result(*arg(0));
}

// --- Shifts: the shift native, its refinement (0 /left, 1 /logical) given when asked ---------

void shift_by(int32_t refinement) {
    // Slot 0 is /left and slot 1 is /logical, with -1 for a refinement not given. shift_left
    // passes {2, -1}, shift_logical {-1, 2} and shift_right leaves both at -1.
    int32_t refs[2] = {-1, -1};
    if (refinement >= 0) refs[refinement] = 2;  // no argument of its own: any index tells it given
    // The native reads its arguments where the routine's are, and writes the same result slot.
    natives::table[INDEX_SHIFT](false, refs);
}
void shift_right() { shift_by(-1); }
void shift_left() { shift_by(0); }
void shift_logical() { shift_by(1); }

// --- Output and directories -------------------------------------------------------------------

void last_lf_q() { logic_result(natives::last_lf); }

void get_current_dir() {
    int32_t length = 0;
    // The platform hands over a buffer that this routine must release with runtime::free; the text
    // is copied out before that. A null return is treated as empty text.
    char* dir = platform::get_current_dir(&length);
    std::string text = dir ? std::string(dir, size_t(length)) : std::string();
    if (dir) runtime::free(dir);
    // The path always ends in a slash, so a file name can be appended directly: "/home/a" becomes
    // "/home/a/", "/" stays as it is, and an empty text becomes "/".
    if (text.empty() || text.back() != '/') text += '/';
    result(*string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8));
}

void set_current_dir() {
    if (!platform::set_current_dir(os_path(arg(0)).c_str())) fire(ErrorId::access_cannot_open, arg(0));
    result(*arg(0));
}

// Makes one level only: mkdir fails when the parent is missing or the name already exists, and
// both raise the same error. The process's umask reduces the 0777 mode.
void create_dir() {
    if (mkdir(os_path(arg(0)).c_str(), 0777) != 0) fire(ErrorId::access_no_create, arg(0));
    result(*arg(0));
}

// The download cache's folders are made for the user alone, and one found there must be the user's
// and closed to others: what they hold is later run as code.
void make_private_dir() {
    // Only a logic! that is true asks for the parent folders; a none or any other type counts as
    // false.
    const bool deep = type_of(*arg(1)) == TYPE_LOGIC && arg(1)->w1 != 0;
    // The error id depends on the mode, and every failure below uses the same one.
    const ErrorId failure = deep ? ErrorId::access_cannot_open : ErrorId::access_no_create;
    std::string path = os_path(arg(0));
    // A std::string can hold a NUL, but the system calls read only up to it, so another folder
    // than the one named would be made and checked.
    if (path.find('\0') != std::string::npos) fire(failure, arg(0));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Makes the parents from the top down, as each needs the one above it. The search starts at 1
    // to skip a leading slash: "/a/b/c" makes "/a", then "/a/b", and the call after the loop makes
    // "/a/b/c".
    if (deep) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) fire(failure, arg(0));
    }
    // A name that is already there is no failure yet; the checks that follow decide whether it
    // will do.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fire(failure, arg(0));
    struct stat st;
    // These run for a new folder as well as for one found. 022 picks the write bits of group and
    // others: mode 0755 gives 0 and passes, 0775 gives 020 and is refused. A plain file or another
    // user's folder is refused too.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022) != 0)
        fire(failure, arg(0));
    result(*arg(0));
}

void replace_file() {
    const std::string path = os_path(arg(0));
    // Without this, a path such as "a", NUL, "b" would replace the file "a", since c_str's reader
    // stops at the NUL.
    if (path.find('\0') != std::string::npos) fire(ErrorId::access_cannot_open, arg(0));
    // Nothing allocates in the arena between taking the binary's address and the write.
    const uint8_t* bytes = binary::zs_head(arg(1));
    if (!simple_io::replace_file(path.c_str(), bytes, binary::zs_length(arg(1))))
        fire(ErrorId::access_cannot_open, arg(0));
    result(*arg(0));
}

// The cache's home when HOME says nothing: the user database's entry for this user, never a
// shared folder.
void home_dir() {
    // The entry lives in storage that the C library owns and a later lookup may overwrite, so the
    // folder name is copied out at once.
    const passwd* entry = getpwuid(getuid());
    // A user without an entry or with an empty folder name gives none, not an error, which leaves
    // the choice to the caller.
    if (!entry || !entry->pw_dir || !*entry->pw_dir) return result(none_value);
    const std::string text = unicode::utf8_or_latin1(entry->pw_dir, std::strlen(entry->pw_dir));
    result(*string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8));
}

void exists_q() {
    struct stat st;
    // Every kind of stat failure reads as false, including a folder on the way that may not be
    // searched or a link whose target is gone. Folders answer true just as files do.
    logic_result(stat(os_path(arg(0)).c_str(), &st) == 0);
}

// The Linux form of the object: see evaluator/host/os_info.hpp.
void os_info() {
    const zem::os_info::Info info = zem::os_info::current();
    const std::string& name = info.name;
    const std::string arch = info.arch;
    const int32_t* version = info.version;
    const int32_t build = info.build;

    Cell* object = object::push_new(8);
    Cell* value = string::from_text(name.data(), uint32_t(name.size()), string::ENCODING_UTF8);
    object::set_named(object, "name", value);
    // Drops the value once the object holds it, so the next one is pushed into the same slot,
    // directly above the object. This must come after set_named, not before.
    stack::top = value;
    // The architecture is given as a word!, unlike the name, which is a string!.
    value = word::push_global(symbol::make(arch.c_str()));
    object::set_named(object, "arch", value);
    stack::top = value;
    value = tuple::push_from_integers(3, version);
    object::set_named(object, "version", value);
    stack::top = value;
    value = integer::push(build);
    object::set_named(object, "build", value);
    result(*object);
}

// --- Tuples -----------------------------------------------------------------------------------

// The first negative of the n integer arguments raises invalid-arg with it; otherwise a tuple of
// each taken modulo 256.
void components_tuple(int32_t n) {
    // Room for the four components of the largest caller; n must not be more.
    int32_t bytes[4];
    for (int32_t i = 0; i < n; i++) {
        const int32_t v = integer::get(arg(i));
        if (v < 0) fire(ErrorId::script_invalid_arg, arg(i));
        // Masking keeps the low 8 bits, so 255 stays 255, 256 becomes 0 and 300 becomes 44.
        // Negatives never get here.
        bytes[i] = v & 0xFF;
    }
    result(*tuple::push_from_integers(n, bytes));
}
void as_color() { components_tuple(3); }
void as_ipv4() { components_tuple(4); }

// --- count-chars ------------------------------------------------------------------------------

void count_chars() {
    Cell* start = arg(0);
    Cell* pos = arg(1);
    const SeriesBuffer* b = buffer_of(start->w2);
    // A length in bytes: w1 of both arguments is used as a byte offset from the buffer's head.
    const uint32_t length = b->tail - b->head;
    // Both positions must lie in one buffer, in order, within its tail: nothing else is read.
    if (pos->w2 != start->w2 || pos->w1 < start->w1) fire(ErrorId::script_invalid_arg, pos);
    // A position exactly at the tail is allowed, as it is where a full count ends.
    if (pos->w1 > length) fire(ErrorId::script_invalid_arg, pos);
    const uint8_t* p = at<uint8_t>(b->head) + start->w1;
    const uint8_t* end = at<uint8_t>(b->head) + pos->w1;
    int32_t count = 0;
    // Counts characters, not bytes: a letter "a" followed by a two-byte character spans 3 bytes
    // and gives 2. Equal positions give 0.
    while (p < end) {
        int32_t cp;
        const uint8_t* next = unicode::fast_decode_utf8_char(p, end, &cp);
        // When the decoder does not move forward, one byte is stepped over and counted as a
        // character, so the loop comes to an end on malformed or cut-off input.
        p = next > p ? next : p + 1;
        count++;
    }
    integer_result(count);
}

// --- Stack views ------------------------------------------------------------------------------

void stack_size_q() { integer_result(int32_t(stack::top - stack::bottom)); }

void pick_stack() {
    const int32_t idx = integer::get(arg(0));
    const int32_t size = int32_t(stack::top - stack::bottom);
    // Positions count from 1 at the bottom, and the topmost cell is not offered: with five cells
    // on the stack, 1 to 4 give bottom[0] to bottom[3], while 0, negatives and 5 upward give none.
    result(idx > 0 && idx < size ? stack::bottom[idx - 1] : none_value);
}

// The arguments base of the call the routine was called from.
void frame_index_q() {
    // The top frame is the routine's own call, and what it saved is the arguments base in force
    // before it, that of the caller. The result counts cells from the stack's bottom, starting at
    // 0.
    const CallFrame* f = stack::frames_top - 1;
    integer_result(int32_t(at<Cell>(f->saved_arguments) - stack::bottom));
}

void collect_calls() {
    stack::collect_calls(arg(0));
    result(*arg(0));
}

void tracing_q() { logic_result(interpreter::trace_allowed); }

// Outside a trace run there are no events to switch, so the flag stays off.
void trace_set_tracing() {
    interpreter::switch_tracing(arg(0)->w1 != 0);
    result(unset_value);
}

// --- Clipboard and standard output -----------------------------------------------------------

// A copy, so that later changes of the value and of what is read stay apart.
Cell copied(Cell* value) {
    // The copy is built in a cell pushed for it and returned by value, so callers can store it in
    // the root cell or pass it on without keeping the pushed slot.
    Cell* r = stack::push(&unset_value);
    return *actions::copy_dispatch(value, r, nullptr, false, nullptr);
}

void read_clipboard() {
    // The system clipboard comes first whenever there is one; the in-process cell is used only
    // without it.
    if (zem::clipboard::available()) return result(*zem::clipboard::read());
    if (type_of(*clipboard) == TYPE_NONE) return result(none_value);
    Cell* held = stack::push(clipboard);
    result(copied(held));
}

void write_clipboard() {
    // With a system clipboard the result is whether its write succeeded, and the type checks below
    // do not apply.
    if (zem::clipboard::available()) return logic_result(zem::clipboard::write(arg(0)));
    // The in-process form takes none, string!, block! and image! only. Any other type raises
    // invalid-arg and leaves the held value as it was.
    switch (type_of(*arg(0))) {
        case TYPE_NONE: *clipboard = none_value; break;
        case TYPE_STRING:
        case TYPE_BLOCK: *clipboard = copied(arg(0)); break;
        case TYPE_IMAGE:
            // An image without pixels only empties the clipboard.
            *clipboard = image::width(arg(0)) && image::height(arg(0)) ? copied(arg(0)) : none_value;
            break;
        default: fire(ErrorId::script_invalid_arg, arg(0));
    }
    logic_result(true);
}

void write_stdout() {
    Cell* data = arg(0);
    const uint32_t t = type_of(*data);
    if (t == TYPE_BINARY) {
        // A binary! goes out byte for byte, from its current position to its tail, with no
        // conversion.
        const uint8_t* p = binary::zs_head(data);
        platform::write_all(platform::stdout_fd, p, size_t(binary::tail_pointer(data) - p));
    } else {
        Cell* text = data;
        if (t != TYPE_STRING) {
            // The reserved cell gets a value of its own before make_at works on it, so nothing
            // reads whatever the slot held earlier.
            text = stack::push_reserve();
            *text = unset_value;
            string::make_at(text, 16);
            actions::mold_dispatch(data, text, false, false, false, nullptr, NO_BUDGET, 0);
        }
        // The text is encoded into memory outside the arena, so the address given to write_all
        // does not depend on any cell.
        const std::string bytes = string::to_utf8(text);
        platform::write_all(platform::stdout_fd, bytes.data(), bytes.size());
    }
    result(*arg(0));
}

// --- system/state -------------------------------------------------------------------------------

void gc_active_q() { logic_result(collector::active); }
void gc_series_cycles() { integer_result(int32_t(collector::cycles)); }
void gc_nodes_cycles() { integer_result(int32_t(collector::nodes_cycles)); }

// Whether a frame the interpreter pushed lies below the routine's own call.
void interpreted_q() { logic_result(stack::eval_q(stack::frames_top - 1, false)); }

// --- JSON string escapes -----------------------------------------------------------------------

uint32_t hex_digit(uint32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any digit, so the one test for more than 15 in hex4_at catches every character
    // that is not hexadecimal.
    return 0x100;
}

// The \u code at character i (which holds the "u"), or -1 when four hex digits do not follow.
int32_t hex4_at(const Cell* str, uint32_t i, uint32_t end) {
    // The digits are at i + 1 to i + 4, so the last one has to lie before end: with i = 1, end
    // must be at least 6.
    if (i + 4 >= end) return -1;
    uint32_t code = 0;
    for (uint32_t k = 1; k <= 4; k++) {
        const uint32_t d = hex_digit(string::char_at(str, i + k));
        if (d > 15) return -1;
        // Each digit moves the earlier ones up by four bits: "00E9" goes 0, 0, 14, 233. Four
        // digits give at most 0xFFFF, so a code can never be mistaken for -1.
        code = code << 4 | d;
    }
    return int32_t(code);
}

// Rewrites the escapes of the string in its own buffer: the write position never passes the
// read position, and a character too wide for the buffer widens it in place.
void json_unescape() {
    Cell* str = arg(0);
    // Work starts at the value's own position; characters before it are neither read nor changed.
    const uint32_t head = str->w1;
    uint32_t end = string::length_from_start(str);
    uint32_t r = head, w = head;
    while (r < end) {
        uint32_t c = string::char_at(str, r++);
        // A backslash as the very last character has nothing to escape and is kept as it is.
        if (c == '\\' && r < end) {
            const uint32_t e = string::char_at(str, r++);
            switch (e) {
                case 'b': c = 8; break;
                case 'f': c = 12; break;
                case 'n': c = 10; break;
                case 'r': c = 13; break;
                case 't': c = 9; break;
                case 'u': {
                    // The read position has already passed the "u", hence r - 1.
                    const int32_t code = hex4_at(str, r - 1, end);
                    if (code < 0) {
                        c = e;
                        break;
                    }
                    r += 4;
                    c = uint32_t(code);
                    if (c >= 0xD800 && c <= 0xDBFF) {
                        // Here r is at the expected backslash and r + 1 at its "u"; the length
                        // test comes first so that neither read passes the end. A missing or
                        // malformed escape gives -1, which the range test below refuses.
                        const int32_t low = r + 1 < end && string::char_at(str, r) == '\\' &&
                                                    string::char_at(str, r + 1) == 'u'
                                                ? hex4_at(str, r + 1, end)
                                                : -1;
                        if (low < 0xDC00 || low > 0xDFFF) fire(ErrorId::script_invalid_data, str);
                        r += 6;
                        c = 0x10000 + (c - 0xD800) * 1024 + (uint32_t(low) - 0xDC00);
                    }
                    break;
                }
                // Quote, backslash and slash stand for themselves, and so does any letter without
                // a meaning of its own.
                default: c = e; break;
            }
        }
        // An escape takes at least two characters and writes one, so characters not yet read are
        // never overwritten.
        string::overwrite_char(str, w++, c);
    }
    // Cuts off what the shorter text leaves behind: a, \n escape, b is four characters read and
    // three written, so the fourth goes.
    string::truncate(str, w);
    result(*str);
}

// --- Predicates -------------------------------------------------------------------------------

template <uint32_t Type>
void type_predicate() {
    // The type is a template argument so that each instance has the plain signature the registry
    // takes and needs no data of its own.
    logic_result(type_of(*arg(0)) == Type);
}

struct TypePredicate {
    const char* name;
    routine::Code code;
};
#define ZEM_TYPE_PREDICATE(name, type) {name, type_predicate<type>}
constexpr TypePredicate TYPE_PREDICATES[] = {
    ZEM_TYPE_PREDICATE("bitset?", TYPE_BITSET),     ZEM_TYPE_PREDICATE("binary?", TYPE_BINARY),
    ZEM_TYPE_PREDICATE("block?", TYPE_BLOCK),       ZEM_TYPE_PREDICATE("char?", TYPE_CHAR),
    ZEM_TYPE_PREDICATE("email?", TYPE_EMAIL),       ZEM_TYPE_PREDICATE("file?", TYPE_FILE),
    ZEM_TYPE_PREDICATE("float?", TYPE_FLOAT),       ZEM_TYPE_PREDICATE("get-path?", TYPE_GET_PATH),
    ZEM_TYPE_PREDICATE("get-word?", TYPE_GET_WORD), ZEM_TYPE_PREDICATE("hash?", TYPE_HASH),
    ZEM_TYPE_PREDICATE("integer?", TYPE_INTEGER),   ZEM_TYPE_PREDICATE("issue?", TYPE_ISSUE),
    ZEM_TYPE_PREDICATE("lit-path?", TYPE_LIT_PATH), ZEM_TYPE_PREDICATE("lit-word?", TYPE_LIT_WORD),
    ZEM_TYPE_PREDICATE("logic?", TYPE_LOGIC),       ZEM_TYPE_PREDICATE("map?", TYPE_MAP),
    ZEM_TYPE_PREDICATE("none?", TYPE_NONE),         ZEM_TYPE_PREDICATE("pair?", TYPE_PAIR),
    ZEM_TYPE_PREDICATE("paren?", TYPE_PAREN),       ZEM_TYPE_PREDICATE("path?", TYPE_PATH),
    ZEM_TYPE_PREDICATE("percent?", TYPE_PERCENT),   ZEM_TYPE_PREDICATE("refinement?", TYPE_REFINEMENT),
    ZEM_TYPE_PREDICATE("set-path?", TYPE_SET_PATH), ZEM_TYPE_PREDICATE("set-word?", TYPE_SET_WORD),
    ZEM_TYPE_PREDICATE("string?", TYPE_STRING),     ZEM_TYPE_PREDICATE("tag?", TYPE_TAG),
    ZEM_TYPE_PREDICATE("time?", TYPE_TIME),         ZEM_TYPE_PREDICATE("typeset?", TYPE_TYPESET),
    ZEM_TYPE_PREDICATE("tuple?", TYPE_TUPLE),       ZEM_TYPE_PREDICATE("unset?", TYPE_UNSET),
    ZEM_TYPE_PREDICATE("url?", TYPE_URL),           ZEM_TYPE_PREDICATE("word?", TYPE_WORD),
    ZEM_TYPE_PREDICATE("image?", TYPE_IMAGE),       ZEM_TYPE_PREDICATE("date?", TYPE_DATE),
    ZEM_TYPE_PREDICATE("money?", TYPE_MONEY),       ZEM_TYPE_PREDICATE("ref?", TYPE_REF),
    ZEM_TYPE_PREDICATE("point2D?", TYPE_POINT2D),   ZEM_TYPE_PREDICATE("point3D?", TYPE_POINT3D),
    ZEM_TYPE_PREDICATE("handle?", TYPE_HANDLE),     ZEM_TYPE_PREDICATE("error?", TYPE_ERROR),
    ZEM_TYPE_PREDICATE("action?", TYPE_ACTION),     ZEM_TYPE_PREDICATE("native?", TYPE_NATIVE),
    ZEM_TYPE_PREDICATE("datatype?", TYPE_DATATYPE), ZEM_TYPE_PREDICATE("function?", TYPE_FUNCTION),
    ZEM_TYPE_PREDICATE("object?", TYPE_OBJECT),     ZEM_TYPE_PREDICATE("op?", TYPE_OP),
    ZEM_TYPE_PREDICATE("routine?", TYPE_ROUTINE),   ZEM_TYPE_PREDICATE("vector?", TYPE_VECTOR),
};
#undef ZEM_TYPE_PREDICATE

// The typeset predicates read their typeset word's value at every call.
constexpr const char* TYPESET_PREDICATES[] = {
    "any-list?", "any-block?", "any-function?", "any-object?", "any-path?",
    "any-string?", "any-word?", "series?", "number?", "immediate?",
    "scalar?", "all-word?", "any-point?", "planar?",
};
// Sizes both the symbol array and the registration, so a new predicate needs only its name in the
// table. The name must end in one character that init can replace with "!" to get the typeset's
// word.
constexpr int32_t TYPESET_COUNT = int32_t(std::size(TYPESET_PREDICATES));
int32_t typeset_symbols[TYPESET_COUNT];

template <int32_t I>
void typeset_predicate() {
    // Used only to name the word in the no-value error; the value itself is looked up by symbol.
    const Cell w{TYPE_WORD, context::global, uint32_t(typeset_symbols[I]), 0xFFFFFFFFu};
    const Cell* typeset = context::value_of_symbol(typeset_symbols[I], context::global);
    if (type_of(*typeset) == TYPE_UNSET) fire(ErrorId::script_no_value, &w);
    // A word that was set to something other than a typeset! answers false for every argument
    // instead of raising an error.
    logic_result(type_of(*typeset) == TYPE_TYPESET && typeset::has(typeset, type_of(*arg(0))));
}

template <int32_t... I>
void register_typeset_predicates(std::integer_sequence<int32_t, I...>) {
    (routine::register_(TYPESET_PREDICATES[I], typeset_predicate<I>), ...);
}

struct Named {
    const char* name;
    routine::Code code;
};
// The strings are the exact names the routines are registered under, slashes included. as-rgba
// shares as_ipv4, since both just pack four components.
constexpr Named ROUTINES[] = {
    {"quit-return", quit_return},
    {"set-quiet", set_quiet},
    {"set-slot-quiet", set_slot_quiet},
    {"shift-right", shift_right},
    {"shift-left", shift_left},
    {"shift-logical", shift_logical},
    {"last-lf?", last_lf_q},
    {"get-current-dir", get_current_dir},
    {"set-current-dir", set_current_dir},
    {"create-dir", create_dir},
    {"__home-dir", home_dir},
    {"exists?", exists_q},
    {"__make-private-dir", make_private_dir},
    {"__replace-file", replace_file},
    {"os-info", os_info},
    {"as-color", as_color},
    {"as-ipv4", as_ipv4},
    {"as-rgba", as_ipv4},
    {"count-chars", count_chars},
    {"stack-size?", stack_size_q},
    {"pick-stack", pick_stack},
    {"frame-index?", frame_index_q},
    {"collect-calls", collect_calls},
    {"tracing?", tracing_q},
    {"trace/set-tracing", trace_set_tracing},
    {"read-clipboard", read_clipboard},
    {"write-clipboard", write_clipboard},
    {"write-stdout", write_stdout},
    {"GC/active?", gc_active_q},
    {"GC/series-cycles", gc_series_cycles},
    {"GC/nodes-cycles", gc_nodes_cycles},
    {"interpreted?", interpreted_q},
    {"json-codec/unescape", json_unescape},
};

}  // namespace

void init() {
    // The first routine registered stands for all of them: if it is found, the tables are already
    // in and are not registered again. The steps after this block run at every call.
    if (!routine::find("quit-return")) {
        for (const Named& r : ROUTINES) routine::register_(r.name, r.code);
        for (const TypePredicate& p : TYPE_PREDICATES) routine::register_(p.name, p.code);
        register_typeset_predicates(std::make_integer_sequence<int32_t, TYPESET_COUNT>{});
    }
    routines_image::init();
    init_codecs();
    for (int32_t i = 0; i < TYPESET_COUNT; i++) {
        // "series?" reads series!, and so on.
        std::string word = TYPESET_PREDICATES[i];
        word.back() = '!';
        // Predicates take their symbol from this array at call time, so refilling it is enough and
        // the registered functions stay the same.
        typeset_symbols[i] = symbol::make(word.c_str());
    }
    // The pointer is null until here, and the clipboard routines dereference it without a check. A
    // held value is reachable through the root cell between calls.
    clipboard = root::append();
    *clipboard = none_value;
}

}  // namespace zem::library::routines
