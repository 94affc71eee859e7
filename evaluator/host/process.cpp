#include "evaluator/host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "datatypes/binary.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

extern char** environ;

namespace zem::process {

namespace {

// Children started without waiting: reaped at each launch and at exit, so none stays a zombie.
// SIGCHLD keeps its default: ignoring it would make the kernel reap the children we wait for.
std::vector<pid_t> running;

void reap_finished() {
    for (size_t i = 0; i < running.size();) {
        int status = 0;
        const pid_t done = waitpid(running[i], &status, WNOHANG);
        if (done == running[i] || (done < 0 && errno == ECHILD)) {
            running[i] = running.back();
            running.pop_back();
        } else {
            i++;
        }
    }
}

// Owns one descriptor; every path out of a launch closes what it opened.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    bool ok() const { return fd >= 0; }
};

// Descriptors at 3 or above, close-on-exec: the child's 0, 1 and 2 are set by dup2 alone, and a
// pipe end that happened to get number 0..2 (a closed standard stream) cannot be clobbered.
int high(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int open_high(const char* path, int flags) { return high(::open(path, flags | O_CLOEXEC, 0666)); }

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(high(p[0]));
    write_end.reset(high(p[1]));
    return read_end.ok() && write_end.ok();
}

enum class Kind { none, bytes, file, capture };

struct Stream {
    Kind kind = Kind::none;
    std::string data;  // bytes to send (input) or captured (output, error); a path for files
};

Stream describe_input(Cell* value) {
    Stream s;
    switch (type_of(*value)) {
        case TYPE_STRING:
            s.kind = Kind::bytes;
            s.data = string::to_utf8(value);
            break;
        case TYPE_BINARY:
            s.kind = Kind::bytes;
            s.data.assign(reinterpret_cast<const char*>(binary::zs_head(value)), binary::zs_length(value));
            break;
        case TYPE_FILE:
            s.kind = Kind::file;
            s.data = string::to_utf8(value);
            break;
        default: break;
    }
    return s;
}

Stream describe_output(Cell* value) {
    Stream s;
    switch (type_of(*value)) {
        case TYPE_STRING:
        case TYPE_BINARY: s.kind = Kind::capture; break;
        case TYPE_FILE:
            s.kind = Kind::file;
            s.data = string::to_utf8(value);
            break;
        default: break;
    }
    return s;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A capture longer than the longest series cannot be kept whole.
constexpr size_t MAX_CAPTURE = 0x7FFFFFFF;

// Feeds the input and drains both outputs together until every pipe is done; the order within
// each stream is kept. A child that stops reading makes the rest of its input be dropped.
// Answers false when a capture outgrew the longest series or the heap: every pipe is closed
// then, so the child meets a broken pipe instead of one that blocks it for ever.
bool pump(Fd& in, const std::string& input, Fd& out, std::string& out_data, Fd& err,
          std::string& err_data) {
    size_t sent = 0;
    if (in.ok()) {
        if (input.empty()) in.reset();
        else fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) | O_NONBLOCK);
    }
    char chunk[65536];
    while (in.ok() || out.ok() || err.ok()) {
        pollfd fds[3];
        Fd* owners[3];
        nfds_t n = 0;
        if (in.ok()) fds[n] = {in.fd, POLLOUT, 0}, owners[n++] = &in;
        if (out.ok()) fds[n] = {out.fd, POLLIN, 0}, owners[n++] = &out;
        if (err.ok()) fds[n] = {err.fd, POLLIN, 0}, owners[n++] = &err;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            Fd* f = owners[i];
            if (f == &in) {
                const ssize_t done = ::write(in.fd, input.data() + sent, input.size() - sent);
                if (done > 0) sent += size_t(done);
                if ((done < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size())
                    in.reset();  // EPIPE: the child stopped reading
                continue;
            }
            std::string& sink = f == &out ? out_data : err_data;
            const ssize_t got = ::read(f->fd, chunk, sizeof chunk);
            if (got > 0) {
                bool kept = sink.size() + size_t(got) <= MAX_CAPTURE;
                if (kept) {
                    try {
                        sink.append(chunk, size_t(got));
                    } catch (const std::bad_alloc&) {
                        kept = false;
                    }
                }
                if (!kept) {
                    in.reset();
                    out.reset();
                    err.reset();
                    return false;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                f->reset();
            }
        }
    }
    in.reset();
    out.reset();
    err.reset();
    return true;
}

int32_t wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The console's cooked mode for a child that shares it: a line editor may have left the
// terminal raw, which the child would not expect. Restored when the child has ended.
struct CookedConsole {
    termios saved{};
    bool restore = false;
    explicit CookedConsole(bool console) {
        if (!console || !isatty(0) || tcgetattr(0, &saved) != 0) return;
        if (saved.c_lflag & ICANON) return;
        termios cooked = saved;
        cooked.c_iflag |= ICRNL;
        cooked.c_oflag |= OPOST;
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        restore = tcsetattr(0, TCSANOW, &cooked) == 0;
    }
    ~CookedConsole() {
        if (restore) tcsetattr(0, TCSANOW, &saved);
    }
};

struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child starts with SIGPIPE at its default and nothing blocked, whatever we use.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    void give(int fd, int target) {
        if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
    // Answers 0 or the errno of the failure.
    int start(pid_t& pid, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    }
};

}  // namespace

void init() {
    ::signal(SIGPIPE, SIG_IGN);
    std::atexit(reap_finished);
}

std::vector<std::string> split_command(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        for (; i < n; i++) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < n && line[i + 1] == '"') {
                arg += '"';
                i++;
            } else {
                arg += c;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

int32_t run(Cell* command, bool wait, bool console, bool shell, Cell* input, Cell* output,
            Cell* error) {
    reap_finished();
    const bool is_file = type_of(*command) == TYPE_FILE;
    const std::string text = string::to_utf8(command);
    Stream in = describe_input(input);
    Stream out = describe_output(output);
    Stream err = describe_output(error);
    if (has_nul(text) || (in.kind == Kind::file && has_nul(in.data))) return -1;

    Fd null_device(open_high("/dev/null", O_RDWR));
    Fd child_in, parent_in, parent_out, child_out, parent_err, child_err;
    if (in.kind == Kind::file) {
        child_in.reset(open_high(in.data.c_str(), O_RDONLY));
        if (!child_in.ok()) return -1;
    } else if (in.kind == Kind::bytes) {
        if (!make_pipe(child_in, parent_in)) return -1;
    }
    // An output file that cannot be opened is refused before anything starts: the child's
    // output would otherwise be lost without a word.
    auto prepare = [&](Stream& s, Cell* value, Fd& parent, Fd& child) {
        if (s.kind == Kind::file) {
            if (!has_nul(s.data)) child.reset(open_high(s.data.c_str(), O_WRONLY | O_CREAT | O_APPEND));
            if (!child.ok()) fire(ErrorId::access_cannot_open, value);
            return true;
        }
        if (s.kind == Kind::capture) return make_pipe(parent, child);
        return true;
    };
    if (!prepare(out, output, parent_out, child_out) || !prepare(err, error, parent_err, child_err))
        return -1;

    const bool redirected = in.kind != Kind::none || out.kind != Kind::none || err.kind != Kind::none;
    wait = wait || console || redirected;

    Spawn spawn;
    if (child_in.ok()) spawn.give(child_in.fd, 0);
    const int quiet = console ? -1 : null_device.fd;
    spawn.give(child_out.ok() ? child_out.fd : out.kind != Kind::none ? null_device.fd : quiet, 1);
    spawn.give(child_err.ok() ? child_err.fd : err.kind != Kind::none ? null_device.fd : quiet, 2);

    CookedConsole cooked(console);
    std::vector<std::string> args;
    if (!shell) {
        if (is_file) args.push_back(text);
        else args = split_command(text);
    }
    pid_t pid = -1;
    int failure = ENOENT;
    if (!args.empty()) failure = spawn.start(pid, args);
    // A program that is not found gets one more try through the shell.
    if (failure == ENOENT) {
        std::string line = text;
        if (is_file) {
            // The path is one word for the shell, whatever it holds.
            line = "'";
            for (char c : text) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
            line += "'";
        }
        failure = spawn.start(pid, {"/bin/sh", "-c", line});
    }
    child_in.reset();
    child_out.reset();
    child_err.reset();
    if (failure != 0) return -1;

    std::string out_data, err_data;
    const bool whole = pump(parent_in, in.data, parent_out, out_data, parent_err, err_data);
    if (!wait) {
        running.push_back(pid);
        return int32_t(pid);
    }
    const int32_t code = wait_for(pid);
    if (!whole) {
        // The part captured is dropped before the error is made: it may be what filled memory.
        std::string().swap(out_data);
        std::string().swap(err_data);
        fire(ErrorId::internal_no_memory);
    }

    // The captures go in at each destination's position, ahead of what was there.
    auto insert = [](Cell* destination, const std::string& bytes) {
        if (bytes.empty()) return;
        if (type_of(*destination) == TYPE_BINARY) {
            binary::insert_bytes(destination, 0, bytes.data(), uint32_t(bytes.size()));
            return;
        }
        Cell* mark = stack::top;
        Cell* text = stack::push(&none_value);
        *text = Cell{TYPE_STRING, 0,
                     string::load_utf8(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       uint32_t(bytes.size()), nullptr, nullptr, true),
                     0};
        string::concatenate(destination, text, -1, 0, true, string::CONCAT_INSERT);
        stack::top = mark;
    };
    if (out.kind == Kind::capture) insert(output, out_data);
    if (err.kind == Kind::capture) insert(error, err_data);
    return code;
}

}  // namespace zem::process
