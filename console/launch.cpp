#include "console/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/host/file_io.hpp"
#include "evaluator/source.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"
#include "console/terminal.hpp"
#include "library/library.hpp"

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

// _replace-file: puts a file written whole in place of another, in one step: the file's bytes
// reach the disk first, then it is renamed over the other. Whoever reads the other file finds
// the old text or the new one, never a part; a failure leaves the old one as it was.
void replace_file() {
    Cell* from = stack::arguments;
    Cell* to = stack::arguments + 1;
    const std::string source = file::to_os_path(from), target = file::to_os_path(to);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced || std::rename(source.c_str(), target.c_str()) != 0) fire(ErrorId::access_cannot_open, to);
    stack::set_result(to);
}

}  // namespace


void run_script(const char* path) {
    std::string text;
    if (!read_all(path, text)) fail(ErrorId::access_cannot_open, path);
    source::run(text.data(), text.size(), path);
}

void top_level() {
    terminal::register_routines();
    static bool registered = false;
    if (!registered) routine::register_("_replace-file", replace_file);
    registered = true;
    library::run_console();
    terminal::install_console_init();
}

void launch() {
    static const char text[] = "Zem [] cli-console-ctx/launch";
    source::run(text, sizeof text - 1);
}

}  // namespace zem::launch
