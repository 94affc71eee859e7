/*
 * Moves values between cells and the desktop clipboard by running one command-line tool per step.
 * Reading first lists the types on offer, then pastes once in the type it prefers (text, then file
 * lists, then images) and builds a cell from the bytes. Writing turns the value into bytes first
 * and then hands them to a single copy run. All of this goes through one process runner, which
 * polls both pipes so that neither side can block the other. Nothing is remembered between calls:
 * the desktop is detected anew from the environment each time.
 */
#include "evaluator/host/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/image.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "evaluator/host/file_io.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/stack.hpp"

extern char** environ;

namespace zem::clipboard {

namespace {

// A tool that makes no progress for this long is given up (and killed).
constexpr int STALL_MS = 5000;
// What a series can hold.
constexpr size_t MAX_DATA = 0x7FFFFFFF;

// The code that picks a command line tests only for wayland, so none falls into the xclip branch;
// callers check available() first.
enum class Kind { none, wayland, x11 };

// A variable set to empty text counts as unset.
bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool in_path(const char* tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    // The step p = colon followed by p++ lands just past the colon. An empty entry means the
    // current directory, so "/usr/bin::/bin" is searched as "/usr/bin", "." and "/bin".
    for (const char* p = path;; p++) {
        const char* colon = std::strchr(p, ':');
        const std::string dir(p, colon ? size_t(colon - p) : std::strlen(p));
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + tool;
        struct stat st;
        // access alone would also accept a folder, whose execute bit means search permission,
        // hence the test for a regular file.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
        if (!colon) return false;
        p = colon;
    }
}

Kind kind() {
    // Wayland goes first because such a session often sets DISPLAY as well for X programs. When
    // one of its two tools is missing, xclip still gets its chance.
    if (set("WAYLAND_DISPLAY") && in_path("wl-copy") && in_path("wl-paste")) return Kind::wayland;
    if (set("DISPLAY") && in_path("xclip")) return Kind::x11;
    return Kind::none;
}

// Writing to a tool that stopped reading must not end our process.
struct IgnorePipeSignal {
    // The handler belongs to the whole process, so the former one is kept here and put back on
    // destruction. While SIGPIPE is ignored, a write to a closed pipe fails with an error that run
    // can handle.
    struct sigaction saved {};
    IgnorePipeSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved);
    }
    ~IgnorePipeSignal() { sigaction(SIGPIPE, &saved, nullptr); }
};

// The -1 left behind makes a second close harmless and tells the loop in run that this pipe is
// finished.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Runs the tool with input on its standard input and, when output is given, collects its standard
// output (else it goes to /dev/null, as do its errors: a tool that stays behind to serve the
// selection must not hold our pipe open). Answers the exit status, or -1 when it could not be
// run, stalled or was killed.
int run(const std::vector<const char*>& argv, const std::string& input, std::string* output) {
    IgnorePipeSignal guard;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps our pipe ends out of the tool; the copies made by dup2 lose the flag and
    // survive. A tool that inherited the write end of its own input would never see that input
    // end.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (output && pipe2(out, O_CLOEXEC) != 0) {
        close_fd(in[0]);
        close_fd(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The tool's ends must be closed here too. With out[1] still open in this process, reading
    // would never reach the end of the output.
    close_fd(in[0]);
    close_fd(out[1]);
    if (spawned != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        return -1;
    }
    // poll only promises room for some bytes. A blocking write of a large input would wait until
    // all of it fits, while the tool might itself be waiting for us to read its output.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    if (input.empty()) close_fd(in[1]);
    bool stalled = false, too_big = false;
    // Runs until both pipes are closed; a closed one is left out of the poll set. The time limit
    // starts again on each round, so a slow tool that keeps moving bytes may take longer than
    // STALL_MS in total.
    while (in[1] >= 0 || out[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
        const int ready = poll(fds, nfds_t(n), STALL_MS);
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the timeout; a poll error other than an interruption is treated the same way.
        if (ready <= 0) {
            stalled = true;
            break;
        }
        for (int i = 0; i < n; i++) {
            // This also lets through hang-ups and errors, which poll reports unasked. The write or
            // read below then fails or answers 0, and that closes the pipe.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                const ssize_t w = ::write(in[1], input.data() + sent, input.size() - sent);
                if (w > 0) sent += size_t(w);
                // A tool that stops reading has taken all it wants.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) close_fd(in[1]);
            } else {
                char buffer[65536];
                const ssize_t r = ::read(out[0], buffer, sizeof buffer);
                // Checked before appending, so output never grows past what a series can hold. The
                // tool's remaining output is abandoned and the whole run answers -1.
                if (r > 0 && output->size() + size_t(r) > MAX_DATA) {
                    too_big = true;
                    close_fd(out[0]);
                } else if (r > 0) {
                    output->append(buffer, size_t(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close_fd(out[0]);
                }
            }
        }
    }
    close_fd(in[1]);
    close_fd(out[0]);
    // A stalled tool has to be killed before the wait below, which would otherwise last as long as
    // the tool does.
    if (stalled) kill(pid, SIGKILL);
    int status = 0;
    // Collects the ended process so that it does not stay behind as a zombie; an interrupted wait
    // is taken up again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (stalled || too_big || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// --- The two desktops' tools -------------------------------------------------------------------

const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// Like the text types, these are tried in this order whatever order the clipboard lists them in.
// The first one on offer decides: if its paste fails, no other is tried.
const char* const IMAGE_TYPES[] = {"image/png", "image/jpeg", "image/gif", "image/bmp", "image/tiff"};

// The types on offer, one a line; false when the tool could not be run.
bool list_types(Kind k, std::vector<std::string>& types) {
    std::string out;
    const int status = k == Kind::wayland
                           ? run({"wl-paste", "--list-types"}, "", &out)
                           : run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, "", &out);
    if (status < 0) return false;
    // An empty clipboard makes the tools fail: it offers nothing.
    if (status != 0) return true;
    // The last line needs no line feed: end becomes the size, start moves one past it, and the
    // loop stops. Blank lines are skipped.
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) types.push_back(line);
        start = end + 1;
    }
    return true;
}

// run appends to out, so it must be empty on entry.
bool paste(Kind k, const std::string& type, std::string& out) {
    return (k == Kind::wayland
                ? run({"wl-paste", "--no-newline", "--type", type.c_str()}, "", &out)
                : run({"xclip", "-selection", "clipboard", "-o", "-t", type.c_str()}, "", &out)) == 0;
}

bool copy(Kind k, const char* type, const std::string& data) {
    return (k == Kind::wayland ? run({"wl-copy", "--type", type}, data, nullptr)
                               : run({"xclip", "-selection", "clipboard", "-i", "-t", type}, data, nullptr)) == 0;
}

bool clear(Kind k) {
    return k == Kind::wayland ? run({"wl-copy", "--clear"}, "", nullptr) == 0 : copy(k, "UTF8_STRING", "");
}

// --- File lists as text/uri-list ---------------------------------------------------------------

bool unreserved(unsigned char c) {
    // The slash is let through so that a path keeps its separators. Bytes from 0x80 up match no
    // range and are escaped one by one.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

std::string file_uri(const std::string& path) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path) {
        if (unreserved(c)) {
            uri += char(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file: URI (a host part, such as localhost, is dropped), or empty for any other.
std::string uri_path(const std::string& uri) {
    if (uri.compare(0, 7, "file://") != 0) return {};
    const size_t slash = uri.find('/', 7);
    if (slash == std::string::npos) return {};
    std::string path;
    for (size_t i = slash; i < uri.size(); i++) {
        // Decodes only a percent sign with two hex digits after it, "%20" giving 2 * 16 + 0 = 32.
        // Anything else, such as a final "50%", is kept as it stands.
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            path += char(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

Cell* push_files(const std::string& list) {
    Cell* block = block::push_only(4);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line starting with # is a comment in this format. URIs of other schemes are skipped
        // below, so the block may end up empty.
        if (line.empty() || line[0] == '#') continue;
        const std::string path = uri_path(line);
        if (path.empty()) continue;
        Cell* file = file::from_os_path(path.data(), path.size());
        block::append_copy(block, file);
        // Drops the temporary file! cell, leaving the block as the topmost cell for the next round
        // and for the caller.
        stack::top = block + 1;
    }
    return block;
}

// The path is joined but not tidied: under /home/x, "../a" becomes "/home/x/../a".
std::string absolute(std::string path) {
    if (!path.empty() && path[0] == '/') return path;
    int32_t length = 0;
    char* dir = platform::get_current_dir(&length);
    std::string full = dir ? std::string(dir, size_t(length)) : std::string();
    if (dir) runtime::free(dir);
    if (full.empty() || full.back() != '/') full += '/';
    return full + path;
}

bool offered(const std::vector<std::string>& types, const char* type) {
    for (const std::string& t : types)
        if (t == type) return true;
    return false;
}

}  // namespace

bool available() { return kind() != Kind::none; }

// An empty clipboard gives an empty list of types, so each search finds nothing and the final none
// is the answer.
Cell* read() {
    const Kind k = kind();
    static const Cell FALSE_VALUE{TYPE_LOGIC, 0, 0, 0};
    std::vector<std::string> types;
    if (!list_types(k, types)) return stack::push(&FALSE_VALUE);
    std::string data;
    for (const char* type : TEXT_TYPES) {
        if (!offered(types, type)) continue;
        if (!paste(k, type, data)) return stack::push(&FALSE_VALUE);
        std::string text;
        text.reserve(data.size());
        for (const char c : data)
            if (c != '\r') text += c;
        // The X tool cannot empty the clipboard, only put empty text there: both read as empty.
        if (text.empty()) return stack::push(&none_value);
        // The cast loses nothing, since run refuses output longer than MAX_DATA.
        return string::from_text_at(text.data(), uint32_t(text.size()), nullptr, string::ENCODING_UTF8);
    }
    if (offered(types, "text/uri-list")) {
        if (!paste(k, "text/uri-list", data)) return stack::push(&FALSE_VALUE);
        return push_files(data);
    }
    for (const char* type : IMAGE_TYPES) {
        if (!offered(types, type)) continue;
        if (!paste(k, type, data)) return stack::push(&FALSE_VALUE);
        Cell* bytes = binary::load(data.data(), uint32_t(data.size()));
        // The decoded image is moved down over the binary! it came from, so that a single cell
        // remains pushed.
        Cell* picture = image::decode_binary(bytes);
        *bytes = *picture;
        stack::top = bytes + 1;
        return bytes;
    }
    return stack::push(&none_value);
}

bool write(Cell* value) {
    const Kind k = kind();
    switch (type_of(*value)) {
        case TYPE_NONE:
            return clear(k);
        case TYPE_STRING:
            return copy(k, k == Kind::wayland ? "text/plain;charset=utf-8" : "UTF8_STRING", string::to_utf8(value));
        case TYPE_BLOCK: {
            // Paths are made absolute: a relative one means nothing to another program.
            std::string list;
            Cell* block = stack::push(value);
            const int32_t n = block::zs_length_q(block);
            for (int32_t i = 0; i < n; i++) {
                // The head is fetched anew on each round, so no address is held across the calls
                // in the loop.
                Cell* item = stack::push(block::zs_head(block) + i);
                // Any string type passes, not just file!. The error is raised before a tool is
                // started, so the clipboard keeps its content.
                if (!series::any_string(type_of(*item))) fire(ErrorId::script_invalid_arg, item);
                list += file_uri(absolute(file::to_os_path(item))) + "\r\n";
                stack::top = item;
            }
            stack::top = block;
            return copy(k, "text/uri-list", list);
        }
        case TYPE_IMAGE: {
            if (image::width(value) == 0 || image::height(value) == 0) return clear(k);
            Cell* png = image::encode(value, 1);
            const uint8_t* p = binary::zs_head(png);
            // The bytes are copied out before the PNG's cell is dropped, as the series may not
            // outlive it.
            const std::string bytes(reinterpret_cast<const char*>(p), size_t(binary::tail_pointer(png) - p));
            stack::top = png;
            return copy(k, "image/png", bytes);
        }
        default:
            fire(ErrorId::script_invalid_arg, value);
    }
}

}  // namespace zem::clipboard
