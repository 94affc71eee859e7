/*
 * Carries bytes between values and the file system. Paths pass between cells and UTF-8 text, the
 * handle level wraps descriptors and reports failure by its return value, and the value level
 * turns such failures into a raised error, false, none or -1. Reading picks a direct or a
 * streaming route by the kind of file, then shapes the bytes into a binary!, a string! or a block
 * of lines. Results are left as a pushed cell, and temporary cells above them are dropped by
 * resetting stack::top. Allocation may collect, so an address inside a series is used only while
 * nothing allocates.
 */
#include "evaluator/host/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/date.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/actions.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"
#include "runtime/words.hpp"

namespace zem {

namespace {

// The largest file a series can hold.
constexpr int64_t SIZE_LIMIT = 0x7FFFFFFF;
// Bytes asked for at a time when the size of the source is unknown.
constexpr size_t PROBE = 65536;

// Closes on every way out, errors included.
struct FileHandle {
    // Owned by this object, with -1 meaning nothing to close. Copying is forbidden because two
    // owners would close the same number twice, perhaps after it had been given to another file.
    int fd;
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // Hands the descriptor over for a close whose answer counts.
    int release() { return std::exchange(fd, -1); }
};

// A malloc'd byte buffer outside the arena, so decoding needs no copy of it.
struct Bytes {
    // reserve raises only the capacity; size counts what append has added. read_file fills data
    // directly and keeps its own count, so size stays 0 there.
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~Bytes() { std::free(data); }
    void reserve(size_t n) {
        if (n <= capacity) return;
        void* p = std::realloc(data, n ? n : 1);
        // A failed realloc leaves the old block alive, and data still points at it, so the
        // destructor frees it.
        if (!p) fire(ErrorId::internal_no_memory);
        data = static_cast<uint8_t*>(p);
        capacity = n;
    }
    void append(const void* p, size_t n) {
        // Doubling keeps repeated appends cheap: 10 bytes added to a full buffer of 65536 make it
        // 131072. An empty buffer gets just the size asked for.
        if (size + n > capacity) reserve(std::max(size + n, capacity * 2));
        std::memcpy(data + size, p, n);
        size += n;
    }
};

Cell* push_none() { return stack::push(&none_value); }

// Whether every byte is ASCII: such text is its own one-byte-per-character string. Scanned
// without an early exit, so the loop runs a word at a time.
bool ascii(const uint8_t* p, size_t n) {
    // Gathers the bits of every byte, then tests the top bit of each byte position. For C3 A9 the
    // gathered value is EB, whose top bit is set, so the text is not ASCII. Empty input counts as
    // ASCII.
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        seen |= w;
    }
    for (; i < n; i++) seen |= p[i];
    return !(seen & 0x8080808080808080ull);
}

// The cell becomes a new string! holding the ASCII bytes as they are.
Cell* ascii_string_at(Cell* cell, const uint8_t* bytes, size_t n) {
    // Allocated before the cell is overwritten, so the cell holds its former valid value if this
    // collects. The source bytes must lie outside the arena, because they are read only
    // afterwards. Empty text still gets room for one character.
    const Off node = memory::alloc_series(int64_t(n ? n : 1), 1, 0);
    SeriesBuffer* b = buffer_of(node);
    std::memcpy(at(b->head), bytes, n);
    b->tail = b->head + uint32_t(n);
    *cell = Cell{TYPE_STRING, 0, node, 0};
    return cell;
}

// UTF-8 as it is when valid; otherwise every byte outside a valid sequence stands for the
// character of that code, so a name made under another encoding still loads.
std::string os_text_to_utf8(const char* text, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + n;
    std::string out;
    out.reserve(n);
    while (p < end) {
        int32_t cp;
        const uint8_t* next = unicode::fast_decode_utf8_char(p, end, &cp);
        // A negative code marks an invalid sequence. Only one byte is then consumed, so decoding
        // resumes at the very next one: a lone E9 becomes U+00E9, written as C3 A9.
        if (cp >= 0) {
            out.append(reinterpret_cast<const char*>(p), size_t(next - p));
            p = next;
            continue;
        }
        uint8_t bytes[4];
        const int k = unicode::encode_utf8_char(*p, bytes);
        out.append(reinterpret_cast<const char*>(bytes), size_t(k));
        p++;
    }
    return out;
}

// An integer /part or /seek argument; -1 when absent. A float! is refused rather than cut.
int64_t refinement_number(Cell* arg, const Cell* refinement) {
    // A negative argument is returned as it is, so only arg tells it from an absent one. write
    // refuses a negative /part, while reading treats it as absent.
    if (!arg) return -1;
    if (type_of(*arg) != TYPE_INTEGER) fire(ErrorId::script_invalid_refine_arg, refinement, arg);
    return int32_t(arg->w2);
}

const Cell* seek_refinement() {
    // Built on the first call and reused; it serves only to name the refinement in an error.
    static Cell seek{TYPE_NONE, 0, 0, 0};
    if (type_of(seek) == TYPE_NONE) seek = Cell{TYPE_REFINEMENT, 0, uint32_t(symbol::make("seek")), uint32_t(-1)};
    return &seek;
}

Cell* push_empty(bool binary, bool lines) {
    // The slot is pushed as none first, so the stack holds a valid value while the empty series is
    // made. As in shape, binary takes precedence over lines.
    Cell* c = push_none();
    if (binary) return binary::make_at(c, 0);
    if (lines) return block::make_at(c, 1);
    return string::make_at(c, 0);
}

// The bytes read, as the flags ask.
Cell* shape(const uint8_t* bytes, size_t n, bool binary, bool lines) {
    if (binary) return binary::load(bytes, uint32_t(n));
    if (lines) return simple_io::lines_to_block(bytes, n);
    return simple_io::text_to_string(bytes, n);
}

// A file of unknown size (a stream, or a file the OS reports as empty, such as those of /proc):
// read to its end, or up to the end of /part (a device such as /dev/zero has none), then cut to
// /seek and /part.
Cell* read_stream(int fd, int64_t part, int64_t seek, bool binary, bool lines) {
    Bytes all;
    uint8_t probe[PROBE];
    // With /seek 10 and /part 5, reading stops at 15 bytes; the first 10 are then dropped and 5
    // remain. Without /part there is no such bound and only SIZE_LIMIT applies.
    const int64_t enough = part >= 0 ? std::max<int64_t>(seek, 0) + part : INT64_MAX;
    while (int64_t(all.size) < enough) {
        const size_t want = size_t(std::min<int64_t>(int64_t(sizeof probe), enough - int64_t(all.size)));
        const ssize_t got = ::read(fd, probe, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (got == 0) break;
        // Checked before the append; the null answer leaves the error to the caller.
        if (int64_t(all.size) + got > SIZE_LIMIT) return nullptr;
        all.append(probe, size_t(got));
    }
    size_t from = 0, n = all.size;
    if (seek >= 0) {
        // A stream cannot be positioned, so /seek is done by skipping bytes already read. A
        // position at or past the end gives an empty value, not a failure.
        if (uint64_t(seek) >= n) return push_empty(binary, lines);
        from = size_t(seek);
        n -= from;
    }
    if (part == 0) return push_empty(binary, lines);
    if (part > 0 && uint64_t(part) < n) n = size_t(part);
    if (n == 0) return push_empty(binary, lines);
    return shape(all.data + from, n, binary, lines);
}

void append_utf8(Cell* target, const std::string& text) {
    Cell* piece = string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8);
    string::concatenate(target, piece, -1, 0, true, string::CONCAT_APPEND);
    stack::top = piece;
}

// The bytes value-to-bytes gives for one value: a string!'s UTF-8 (at most part characters), a
// binary!'s bytes (at most part), anything else molded and then taken as a string!.
void value_to_bytes(Cell* value, int64_t part, std::string& out) {
    const uint32_t t = type_of(*value);
    if (t == TYPE_STRING) {
        // One-byte ASCII text is already its UTF-8.
        size_t n = string::length_from_head(value);
        // Here n counts characters, which equals bytes only for ASCII. Just the part asked for is
        // scanned, so a later accented letter does not prevent the direct copy. A one-byte E9 must
        // take the slower path, as it is not valid UTF-8 alone.
        if (part >= 0 && uint64_t(part) < n) n = size_t(part);
        if (string::unit_of_value(value) == 1 && ascii(string::zs_head(value), n)) {
            out.append(reinterpret_cast<const char*>(string::zs_head(value)), n);
            return;
        }
        out += string::to_utf8(value, part >= 0 ? int32_t(std::min<int64_t>(part, SIZE_LIMIT)) : -1);
        return;
    }
    if (t == TYPE_BINARY) {
        size_t n = binary::zs_length(value);
        if (part >= 0 && uint64_t(part) < n) n = size_t(part);
        out.append(reinterpret_cast<const char*>(binary::zs_head(value)), n);
        return;
    }
    // The value is molded into a string! on the stack, so the call below goes no deeper than one
    // level, and part then counts characters of the molded text.
    Cell* copy = stack::push(value);
    Cell* scratch = string::make_at(push_none(), 16);
    actions::mold_dispatch(copy, scratch, false, false, false, nullptr, 0x7FFFFFFF, 0);
    value_to_bytes(scratch, part, out);
    stack::top = copy;
}

}  // namespace

// --- Paths --------------------------------------------------------------------------------------

namespace file {

std::string to_os_path(Cell* file) {
    std::string path = string::to_utf8(file);
    // The system would stop at the zero character, so a name holding one would silently open a
    // different, shorter path.
    if (path.find('\0') != std::string::npos) fire(ErrorId::access_cannot_open, file);
    return path;
}

void to_os_path_into(Cell* file, Cell* target, bool full) {
    std::string text = string::to_utf8(file);
    // An absolute path is left alone even when full is asked. The folder text ends with a slash,
    // so the two parts join directly, and an empty path gives the folder itself.
    if (full && (text.empty() || text[0] != '/')) {
        Cell* dir = get_current_dir();
        string::concatenate(target, dir, -1, 0, true, string::CONCAT_APPEND);
        stack::top = dir;
    }
    append_utf8(target, text);
}

Cell* get_current_dir() {
    int32_t length = 0;
    char* dir = platform::get_current_dir(&length);
    if (!dir) {
        // The error needs a file! to show, and the folder's name is just what could not be had, so
        // "." takes its place.
        Cell* here = push_none();
        string::from_text_at(".", 1, here, string::ENCODING_UTF8);
        here->header = TYPE_FILE;
        fire(ErrorId::access_cannot_open, here);
    }
    std::string text = os_text_to_utf8(dir, size_t(length));
    runtime::free(dir);
    // Callers append relative paths directly, hence the closing slash; the root stays a single
    // "/". The result is a string!, unlike that of from_os_path.
    if (text.empty() || text.back() != '/') text += '/';
    return string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8);
}

void set_current_dir(Cell* path) {
    const std::string p = to_os_path(path);
    if (!platform::set_current_dir(p.c_str())) fire(ErrorId::access_cannot_open, path);
}

Cell* from_os_path(const char* path, size_t length) {
    const std::string text = os_text_to_utf8(path, length);
    Cell* c = string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8);
    // A file! is laid out like a string!, so changing the type in the header is enough.
    c->header = TYPE_FILE;
    return c;
}

}  // namespace file

// --- Handle level -------------------------------------------------------------------------------

namespace simple_io {

int open_file(const char* path, int32_t mode) {
    int flags = O_CLOEXEC;
    if (mode & MODE_WRITE) {
        flags |= O_WRONLY | O_CREAT;
        // Plain writing empties the file, while appending or seeking must keep what is there. With
        // O_APPEND the system puts each write at the current end, whatever the file position.
        if (!(mode & (MODE_APPEND | MODE_SEEK))) flags |= O_TRUNC;
        if (mode & MODE_APPEND) flags |= O_APPEND;
    } else {
        flags |= O_RDONLY;
    }
    int fd;
    do fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int64_t file_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// Moving past the end succeeds too; a write there leaves a gap that reads as zero bytes.
bool seek(int fd, int64_t offset) { return ::lseek(fd, off_t(offset), SEEK_SET) == off_t(offset); }

bool list_dir(const std::string& path, std::vector<DirEntry>& entries) {
    entries.clear();
    const std::string where = path.empty() ? "." : path;
    DIR* dir = ::opendir(where.c_str());
    if (!dir) return false;
    const std::string prefix = where.back() == '/' ? where : where + "/";
    bool complete = true;
    for (;;) {
        // readdir answers null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            complete = errno == 0;
            break;
        }
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        bool folder = e->d_type == DT_DIR;
        // Some file systems do not report the type, so these entries cost an extra stat. A link
        // whose target is gone fails that stat and is listed as a file.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // A link to a folder lists as a folder, as reading through it would.
            struct stat st;
            folder = ::stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, folder});
    }
    ::closedir(dir);
    // The system returns entries in no useful order. Names are compared byte by byte, so "Z" comes
    // before "a".
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return complete;
}

// One read may return less than asked, so this repeats until n bytes are in. A smaller answer
// therefore means the end of the file was reached.
int64_t read_data(int fd, void* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, static_cast<uint8_t*>(buffer) + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += size_t(got);
    }
    return int64_t(done);
}

// Answers n or -1, never a partial count; after -1 some bytes may already be in the file.
int64_t write_data(int fd, const void* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, static_cast<const uint8_t*>(buffer) + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Without this, a write that makes no progress would repeat forever.
        if (put == 0) return -1;
        done += size_t(put);
    }
    return int64_t(done);
}

// Linux has already released the descriptor when close is interrupted. Calling again could close a
// number that has since been given to another file.
bool close_file(int fd) { return ::close(fd) == 0 || errno == EINTR; }

bool replace_file(const char* path, const void* bytes, size_t n) {
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // replaces the X characters in this string, so temp then holds the real name.
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Flushed before the rename: after a crash the name must not point at an empty file.
    const bool written = write_data(fd, bytes, n) == int64_t(n) && ::fsync(fd) == 0;
    // close_file stands first so that it runs even after a failed write. The rename swaps the name
    // in one step: other programs see either the old content or the complete new one.
    if (close_file(fd) && written && ::rename(temp.c_str(), path) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

bool file_exists(Cell* path) {
    const std::string p = file::to_os_path(path);
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Makes one level only; it answers false when the parent is missing or the name is taken.
bool make_dir(Cell* path) {
    const std::string p = file::to_os_path(path);
    return ::mkdir(p.c_str(), 0777) == 0;
}

// Judges by the text alone and never looks at the disk. "a/", ".", "a/." and ".." count as
// folders; "a.", "a.." and the empty path do not.
bool dir_path_q(Cell* path) {
    const uint32_t n = string::length_from_head(path);
    if (n == 0) return false;
    // char_at takes an index into the whole series, so the cell's own position is added: at
    // position 2 with 3 characters left, c(1) reads index 4.
    const uint32_t head = path->w1;
    auto c = [&](uint32_t from_end) { return string::char_at(path, head + n - from_end); };
    if (c(1) == '/') return true;
    if (c(1) != '.') return false;
    // "." or "/." at the end, or ".." or "/.." at the end.
    if (n == 1 || c(2) == '/') return true;
    return c(2) == '.' && (n == 2 || c(3) == '/');
}

int64_t write(Cell* file, Cell* data, Cell* part_arg, Cell* seek_arg, bool binary, bool append,
              bool lines) {
    const int64_t part = refinement_number(part_arg, words::ref_part);
    const int64_t seek = refinement_number(seek_arg, seek_refinement());
    if (part < 0 && part_arg) return -1;
    (void)binary;  // text is written as UTF-8 with LF line ends either way

    // A binary! or a one-byte ASCII string! goes out from its own buffer; nothing allocates
    // between reading its address and the write.
    const uint32_t t = type_of(*data);
    // Answers the address when the value's own bytes can go out unchanged, setting n to their
    // count, and null otherwise. Line mode is excluded because a line end has to be added.
    auto in_place = [&](size_t& n) -> const uint8_t* {
        if (lines) return nullptr;
        const uint8_t* p;
        if (t == TYPE_BINARY) {
            n = binary::zs_length(data);
            p = binary::zs_head(data);
        } else if (t == TYPE_STRING && string::unit_of_value(data) == 1) {
            n = string::length_from_head(data);
            p = string::zs_head(data);
        } else {
            return nullptr;
        }
        if (part >= 0 && uint64_t(part) < n) n = size_t(part);
        return t == TYPE_BINARY || ascii(p, n) ? p : nullptr;
    };

    // Other bytes are made first: a mold that fails leaves the file untouched.
    std::string bytes;
    size_t n = 0;
    if (in_place(n)) {
    } else if (lines && t == TYPE_BLOCK) {
        Cell* block = stack::push(data);
        for (uint32_t i = 0;; i++) {
            // The buffer is looked up on each round, because molding an item may allocate. The
            // position is widened before adding so that the sum cannot wrap. With 5 cells and the
            // block at position 2, three items are written.
            const SeriesBuffer* b = buffer_of(block->w2);
            const uint32_t total = (b->tail - b->head) / sizeof(Cell);
            if (block->w1 + uint64_t(i) >= total) break;
            Cell* item = stack::push(&at<Cell>(b->head)[block->w1 + i]);
            value_to_bytes(item, -1, bytes);
            bytes += '\n';
            stack::top = item;
        }
        stack::top = block;
    } else {
        value_to_bytes(data, part, bytes);
        if (lines) bytes += '\n';
    }

    std::string path;
    if (file) path = file::to_os_path(file);
    // Asked a second time on purpose: the address from the first call may be stale after the path
    // was made, and from here to the write nothing allocates.
    const uint8_t* out = in_place(n);
    if (!out) {
        out = reinterpret_cast<const uint8_t*>(bytes.data());
        n = bytes.size();
    }
    if (!file) {
        platform::write_all(platform::stdout_fd, out, n);
        return int64_t(n);
    }
    // A /seek of 0 also counts, so it overwrites the start of the file and keeps the rest instead
    // of emptying it.
    const int32_t mode = MODE_WRITE | (append ? MODE_APPEND : 0) | (seek >= 0 ? MODE_SEEK : 0);
    FileHandle handle(open_file(path.c_str(), mode));
    if (handle.fd < 0) fire(ErrorId::access_cannot_open, file);
    // Appending wins over seeking, as the position would have no effect there.
    if (seek > 0 && !append && !simple_io::seek(handle.fd, seek)) fire(ErrorId::access_cannot_open, file);
    if (write_data(handle.fd, out, n) < 0) fire(ErrorId::access_cannot_open, file);
    // Some write errors, for example on network file systems, show up only at the close. The
    // descriptor is released first so that the destructor does not close it again.
    if (!close_file(handle.release())) fire(ErrorId::access_cannot_open, file);
    return int64_t(n);
}

Cell* text_to_string(const uint8_t* bytes, size_t n) {
    Cell* c = push_none();
    // This shortcut copies each byte unchanged, so text containing a CR goes through the decoder
    // instead.
    if (ascii(bytes, n) && !std::memchr(bytes, '\r', n)) return ascii_string_at(c, bytes, n);
    const Off node = string::load_utf8(bytes, uint32_t(n), nullptr, nullptr, true);
    *c = Cell{TYPE_STRING, 0, node, 0};
    return c;
}

Cell* lines_to_block(const uint8_t* bytes, size_t n) {
    size_t count = 0;
    // Counting the line feeds first lets the block be made at its full size; one more is added for
    // a last line without an ending.
    for (const uint8_t* p = bytes; (p = static_cast<const uint8_t*>(std::memchr(p, '\n', n - size_t(p - bytes))));
         p++)
        count++;
    Cell* block = block::push_only(int32_t(std::min<size_t>(count + 1, 0x7FFFFFF)));
    // Tested once for the whole text, which spares each line its own scan.
    const bool plain = ascii(bytes, n);
    size_t start = 0;
    while (start < n) {
        const void* lf = std::memchr(bytes + start, '\n', n - start);
        size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - bytes) : n;
        const size_t next = lf ? end + 1 : n;
        // Drops one CR, and only directly before a line feed. "a\r\nb\n\nc" gives "a", "b", "" and
        // "c", while a line feed at the very end adds no empty line.
        if (lf && end > start && bytes[end - 1] == '\r') end--;
        if (plain) {
            // Made on the stack, then moved in: growing the block may collect.
            Cell* line = ascii_string_at(push_none(), bytes + start, end - start);
            *series::alloc_tail(block) = *line;
            stack::top = line;
        } else {
            string::from_text_in(bytes + start, uint32_t(end - start), block, string::ENCODING_UTF8);
        }
        start = next;
    }
    return block;
}

}  // namespace simple_io

// --- Value level --------------------------------------------------------------------------------

namespace file_io {

Cell* read_file(const char* path, int64_t part, int64_t seek, bool binary, bool lines) {
    FileHandle handle(simple_io::open_file(path, simple_io::MODE_READ));
    if (handle.fd < 0) return nullptr;
    struct stat st;
    // Asks about the opened descriptor, not the path, so the answer concerns the very file that is
    // read. The folder test is needed because a folder can be opened for reading.
    if (::fstat(handle.fd, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return read_stream(handle.fd, part, seek, binary, lines);

    int64_t size = st.st_size;
    if (size > SIZE_LIMIT) return nullptr;
    if (seek >= 0) {
        if (seek >= size) return push_empty(binary, lines);
        // With 100 bytes, /seek 90 leaves 10, and a /part of 20 is then cut to those 10.
        size -= seek;
        if (!simple_io::seek(handle.fd, seek)) return nullptr;
    }
    if (part == 0) return push_empty(binary, lines);
    if (part > 0 && part < size) size = part;

    if (binary) {
        // Read straight into the new binary!: nothing allocates between taking its address and
        // the end of the reads.
        Cell* out = binary::make_at(push_none(), uint32_t(size));
        const int64_t got = simple_io::read_data(handle.fd, binary::zs_head(out), size_t(size));
        if (got < 0) {
            // Drops the unfinished binary!, so a null answer leaves nothing extra on the stack.
            stack::top = out;
            return nullptr;
        }
        // The file may have shrunk since its size was taken, so the length follows the bytes
        // actually read.
        series::reserve_tail(*at<Off>(out->w2), got);
        return out;
    }
    Bytes buffer;
    buffer.reserve(size_t(size));
    const int64_t got = simple_io::read_data(handle.fd, buffer.data, size_t(size));
    if (got < 0) return nullptr;
    ::close(handle.release());
    return shape(buffer.data, size_t(got), false, lines);
}

Cell* read(Cell* file, Cell* part, Cell* seek, bool binary, bool lines) {
    // A folder path is settled before /part and /seek are looked at, so they have no effect on a
    // listing.
    if (simple_io::dir_path_q(file)) return read_dir(file);
    const int64_t p = refinement_number(part, words::ref_part);
    const int64_t s = refinement_number(seek, seek_refinement());
    const std::string path = file::to_os_path(file);
    Cell* result = read_file(path.c_str(), p, s, binary, lines);
    if (!result) fire(ErrorId::access_cannot_open, file);
    return result;
}

Cell* read_dir(Cell* file) {
    std::vector<simple_io::DirEntry> entries;
    if (!simple_io::list_dir(file::to_os_path(file), entries)) fire(ErrorId::access_cannot_open, file);
    Cell* block = block::push_only(int32_t(std::min<size_t>(entries.size(), 0x7FFFFFF)));
    for (auto& [name, folder] : entries) {
        // With the slash, dir_path_q recognises the name as a folder when it is passed back in.
        if (folder) name += '/';
        Cell* item = file::from_os_path(name.data(), name.size());
        // Making room may collect, so the item stays on the stack until it has been copied; the
        // slot's address is used at once.
        Cell* slot = series::alloc_tail(block);
        *slot = *item;
        stack::top = item;
    }
    return block;
}

bool delete_(Cell* file) {
    const std::string path = file::to_os_path(file);
    // The spelling of the path decides: a folder named without its slash goes to unlink, which
    // refuses it. rmdir removes only an empty folder.
    if (simple_io::dir_path_q(file)) return ::rmdir(path.c_str()) == 0;
    return ::unlink(path.c_str()) == 0;
}

// A hard link fails on an existing target; a folder first takes the target's name with a fresh
// empty folder of its own (failing when the name exists), which rename may then replace.
bool rename_by_link(const char* from, const char* to) {
    struct stat st;
    // Looks at a symbolic link itself, so a link to a folder is moved as a link.
    if (::lstat(from, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to, 0700) != 0) return false;
        if (::rename(from, to) == 0) return true;
        ::rmdir(to);
        return false;
    }
    if (::link(from, to) != 0) return false;
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // back, so a failed rename leaves the file where it was.
    if (::unlink(from) == 0) return true;
    ::unlink(to);
    return false;
}

bool rename(Cell* from, Cell* to) {
    const std::string source = file::to_os_path(from);
    const std::string target = file::to_os_path(to);
    if (source.empty() || target.empty()) return false;
    // Checking for the target and renaming happen as one step in the system, so a file created in
    // between cannot be overwritten. An existing target answers false.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These errors can mean that the kernel or the file system does not support the flag, and only
    // then is the slower way tried.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return rename_by_link(source.c_str(), target.c_str());
    return false;
}

Cell* modified_date(Cell* file) {
    const std::string path = file::to_os_path(file);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return push_none();
    // A closing slash claims a folder, so a plain file under such a path has no date.
    if (!path.empty() && path.back() == '/' && !S_ISDIR(st.st_mode)) return push_none();
    struct tm t;
    const time_t seconds = st.st_mtim.tv_sec;
    // The date and time are in UTC, not local time.
    if (!::gmtime_r(&seconds, &t)) return push_none();
    const int32_t year = t.tm_year + 1900;
    if (year < 0 || year > 32767) return push_none();
    // Cut to whole milliseconds: 123456789 nanoseconds become 123, passed on as 123000000.
    const int32_t ms = int32_t(st.st_mtim.tv_nsec / 1000000);
    return date::make_at_parts(push_none(), year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                               t.tm_sec, ms * 1000000);
}

int64_t size_of(Cell* file) {
    if (simple_io::dir_path_q(file)) return -1;
    const std::string path = file::to_os_path(file);
    // Non-blocking, so that a named pipe answers at once instead of waiting for a writer.
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (handle.fd < 0) return -1;
    struct stat st;
    if (::fstat(handle.fd, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    // A size beyond what a series can hold is answered like a failure, matching the limit
    // read_file applies.
    return st.st_size > SIZE_LIMIT ? -1 : int64_t(st.st_size);
}

}  // namespace file_io

}  // namespace zem
