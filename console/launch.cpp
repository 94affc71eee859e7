/*
 * Feeds Zem source to the evaluator, either a whole script file read into memory or a fixed line
 * that enters the console, whose routines and init hook top_level sets up.
 */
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

// Appends to out; on false it may hold the chunks read before the error. A directory opens but
// fails to read, so it gives false too.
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
        // A short read is not the end; only zero is.
        if (n == 0) break;
        out.append(chunk, size_t(n));
    }
    ::close(fd);
    return true;
}

}  // namespace


void run_script(const char* path) {
    std::string text;
    if (!read_all(path, text)) fail(ErrorId::access_cannot_open, path);
    source::run(text.data(), text.size(), path);
}

void top_level() {
    terminal::register_routines();
    library::run_console();
    // Last, because it fills system/console/init only if that field already exists.
    terminal::install_console_init();
}

void launch() {
    static const char text[] = "Zem [] cli-console-ctx/launch";
    // sizeof counts the closing NUL: 30 bytes, 29 of source.
    source::run(text, sizeof text - 1);
}

}  // namespace zem::launch
