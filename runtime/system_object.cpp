#include "runtime/system_object.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "build_info.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/issue.hpp"
#include "datatypes/object.hpp"
#include "datatypes/port.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/entry.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::system_object {

namespace {

constexpr Cell NONE_CELL{TYPE_NONE, 0, 0, 0};

bool truthy(const Cell& c) {
    return !(type_of(c) == TYPE_NONE || (type_of(c) == TYPE_LOGIC && c.w1 == 0));
}

// The routine behind system/options/float/on-change*: both flags from the fields' values.
void float_flags() {
    float_::pretty_print = truthy(stack::arguments[0]);
    float_::full_support = truthy(stack::arguments[1]);
}

Cell* push_text(const std::string& text) {
    return string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8);
}

// A date! in UTC from seconds since the epoch (0 when the text holds none).
Cell* push_date(const char* epoch_text) {
    const std::time_t t = std::time_t(std::strtoll(epoch_text, nullptr, 10));
    std::tm tm{};
    gmtime_r(&t, &tm);
    Cell* c = stack::push(&NONE_CELL);
    date::make_at_parts(c, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, 0);
    return c;
}

Cell* push_issue(const char* text) {
    Cell* c = stack::push(&NONE_CELL);
    if (*text) issue::make_at(c, text, uint32_t(std::strlen(text)));
    return c;
}

// What system/build reports: the build's time, its source revision and its output path.
Cell* push_build() {
    Cell* build = object::push_new(3);
    object::set_named(build, "date", push_date(ZEM_BUILD_TIME));
    Cell* git = object::push_new(6);
    object::set_named(git, "branch", push_text(ZEM_GIT_BRANCH));
    object::set_named(git, "tag", push_issue(ZEM_GIT_TAG));
    const Cell ahead{TYPE_INTEGER, 0, uint32_t(std::atoi(ZEM_GIT_AHEAD)), 0};
    object::set_named(git, "ahead", &ahead);
    object::set_named(git, "date", push_date(ZEM_GIT_DATE));
    object::set_named(git, "commit", push_issue(ZEM_GIT_COMMIT));
    object::set_named(git, "message", push_text(ZEM_GIT_MESSAGE));
    object::set_named(build, "git", git);
    Cell* name = push_text(ZEM_BUILD_BASENAME);
    name->header = (name->header & ~0xFFu) | TYPE_FILE;
    object::set_named(build, "basename", name);
    return build;
}

// An argument as text: UTF-8 where it is, each byte a character (Latin-1) where it is not, as
// environment entries read.
std::string argument_text(int32_t i) {
    const char* a = runtime::arg_list[i];
    return unicode::utf8_or_latin1(a, std::strlen(a));
}

// The whole command line as one string: the arguments joined by spaces, an argument that holds
// whitespace, a double quote or nothing written in double quotes.
Cell* push_command_line() {
    std::string text;
    for (int32_t i = 0; i < runtime::arg_count; ++i) {
        const std::string a = argument_text(i);
        if (i) text += ' ';
        const bool quote = a.empty() || a.find_first_of(" \t\r\n\v\f\"") != std::string::npos;
        if (quote) text += '"';
        text += a;
        if (quote) text += '"';
    }
    return push_text(text);
}

// The arguments as the OS gave them, the executable's path first: a block of strings, none
// split again or changed.
Cell* push_arguments() {
    Cell* block = block::push_only(runtime::arg_count > 0 ? runtime::arg_count : 1);
    for (int32_t i = 0; i < runtime::arg_count; ++i) {
        Cell* text = push_text(argument_text(i));
        block::append_copy(block, text);
        stack::top = text;
    }
    return block;
}

Cell* push_float_flags() {
    static int32_t entry = 0;
    if (!entry) entry = routine::register_("_float-flags", float_flags);
    Cell* spec = block::push_only(2);
    for (const char* name : {"pretty?", "full?"}) {
        const Cell w{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX};
        block::append_copy(spec, &w);
    }
    return routine::build(spec, nullptr, entry, -1, true);
}

}  // namespace

void init() {
    Cell* base = stack::top;
    Cell* system = object::push_new(10);

    // system/words: the global context seen as an object. Being the context's owner, it is what
    // the global context answers as its object from now on.
    object::set_named(system, "words", object::push(context::global, 0, -1));

    Cell* catalog = object::push_new(1);
    Cell* errors = error::push_catalog();
    object::set_named(catalog, "errors", errors);
    object::set_named(system, "catalog", catalog);

    Cell* state = object::push_new(2);
    const Cell trace{TYPE_INTEGER, 0, 1, 0};
    object::set_named(state, "stack-trace", &trace);
    object::set_named(state, "source-files", block::push_only(4));
    object::set_named(system, "state", state);

    Cell* standard = object::push_new(4);
    Cell* prototype = error::push_standard();
    object::set_named(standard, "error", prototype);
    object::set_named(standard, "port", port::push_standard_port());
    object::set_named(standard, "url-parts", port::push_standard_url_parts());
    object::set_named(standard, "scheme", port::push_standard_scheme());
    object::set_named(system, "standard", standard);

    // What the library's text cannot write by itself.
    object::set_named(system, "build", push_build());
    Cell* script = object::push_new(2);
    object::set_named(script, "args", push_command_line());
    object::set_named(script, "argv", push_arguments());
    object::set_named(system, "script", script);
    object::set_named(system, "null-handle", handle::push_null());
    object::set_named(system, "float-flags", push_float_flags());

    Cell* word = word::push_global(symbol::make("system"));
    word::set(word, system);

    error::catalog = root::append();
    *error::catalog = *errors;
    error::standard = root::append();
    *error::standard = *prototype;
    error::make_spare();
    stack::top = base;
}

}  // namespace zem::system_object
