#include "evaluator/natives_env.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::natives {

namespace {

// A variable's name: an any-word's spelling or an any-string's text. A name the OS cannot take
// (empty, or holding "=" or a NUL) answers false: it names no variable.
bool env_name(Cell* var, std::string& name) {
    name = word::any_word_type(type_of(*var)) ? symbol::utf8(int32_t(var->w2)) : string::to_utf8(var);
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

void get_env_(bool, const int32_t*) {
    Cell* var = stack::arguments;
    std::string name;
    const char* value = env_name(var, name) ? std::getenv(name.c_str()) : nullptr;
    if (!value) {
        const Cell none{TYPE_NONE, 0, 0, 0};
        stack::set_result(&none);
        return;
    }
    const std::string text = unicode::utf8_or_latin1(value, std::strlen(value));
    stack::set_result(string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8));
}

// The OS's answer is not looked at: an unusable name or value changes nothing.
void set_env_(bool, const int32_t*) {
    Cell* var = stack::arguments;
    Cell* value = var + 1;
    std::string name;
    if (env_name(var, name)) {
        if (type_of(*value) == TYPE_NONE) {
            unsetenv(name.c_str());
        } else {
            const std::string text = string::to_utf8(value);
            if (text.find('\0') == std::string::npos) setenv(name.c_str(), text.c_str(), 1);
        }
    }
    stack::set_result(value);
}

}  // namespace zem::natives
