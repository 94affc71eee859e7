#include "evaluator/host/natives_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "evaluator/host/file_io.hpp"
#include "datatypes/unset.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

extern char** environ;

namespace zem::natives {

void size_q(bool, const int32_t*) {
    Cell* file = stack::arguments;
    stack::top = file + 1;
    // The argument type is not checked: anything but a path answers none.
    const int64_t size = series::any_string(type_of(*file)) ? file_io::size_of(file) : -1;
    if (size < 0)
        stack::set_result(&none_value);
    else
        integer::box(int32_t(size));
}

void to_local_file(bool, const int32_t* refinements) {
    Cell* path = stack::arguments;
    stack::top = path + 1;
    Cell* out = stack::push(&none_value);
    string::make_at(out, string::length_from_head(path));
    file::to_os_path_into(path, out, refinements[0] != -1);
    stack::set_result(out);
}

namespace {

bool has_prefix(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// What the desktop's opener may be handed: web and mail addresses, and plain files it opens
// with a viewer. Anything that could start a program (an executable, a launcher, another
// scheme that names one) is refused.
bool may_open(Cell* target, const std::string& text) {
    if (type_of(*target) != TYPE_FILE)
        return has_prefix(text, "http:") || has_prefix(text, "https:") || has_prefix(text, "mailto:");
    struct stat st;
    if (text.empty() || ::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0)
        return false;
    return !(text.size() >= 8 && strcasecmp(text.c_str() + text.size() - 8, ".desktop") == 0);
}

}  // namespace

void browse(bool, const int32_t*) {
    Cell* target = stack::arguments;
    stack::top = target + 1;
    const std::string text = string::to_utf8(target);
    if (text.find('\0') != std::string::npos || !may_open(target, text))
        fire(ErrorId::script_invalid_arg, target);
    // The opener gets the text as its one argument: no shell sees it.
    char tool[] = "xdg-open";
    char* argv[] = {tool, const_cast<char*>(text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fire(ErrorId::access_cannot_open, target);
    // The opener hands the address over and ends; waiting for it leaves no zombie behind.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    stack::set_result(&unset_value);
}

}  // namespace zem::natives
