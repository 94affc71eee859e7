// Host file and folder services over POSIX: opening, sizing, reading and writing files, folder
// listings, deleting, renaming, making folders and modification dates, at the level of file!
// values (file_io, simple_io) and at the level of OS paths.
//
// A file! is a POSIX path as written: its text from the head, as UTF-8, is the OS path. Sizes are
// 64-bit at the OS boundary; anything a series cannot hold (2 GiB and more) is refused, never
// wrapped. Text written to files ends lines with LF; text read folds CR LF and a lone CR to LF.
//
// Every Cell* argument must live where the collector sees it (data stack, Rooted, root block):
// the services allocate. Results are pushed on the data stack unless said otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cell.hpp"

namespace zem {

namespace file {

// The OS path of a file! (or any string) from its head, as UTF-8 bytes. A NUL inside would cut
// the path short at the OS boundary: access cannot-open with the file.
std::string to_os_path(Cell* file);
// Appends the OS form of the path to the target string: the text as written, after the current
// folder (with its trailing slash) when full is set and the path is relative.
void to_os_path_into(Cell* file, Cell* target, bool full);
// The process's current folder as a new string! ending with "/", pushed. access cannot-open with
// %. when the OS cannot tell it (the folder was removed).
Cell* get_current_dir();
// Makes the path the process's current folder; access cannot-open with the path on failure.
void set_current_dir(Cell* path);
// A new file! from OS path bytes, pushed. Bytes that are no valid UTF-8 (a name made elsewhere)
// load one character each, as their byte value, so the listing still shows them.
Cell* from_os_path(const char* path, size_t length);

}  // namespace file

namespace simple_io {

// Open modes, combined.
constexpr int32_t MODE_READ = 1, MODE_WRITE = 2, MODE_APPEND = 4, MODE_SEEK = 8;

// The file descriptor, or -1. Write mode creates the file; without append or seek it truncates.
int open_file(const char* path, int32_t mode);
// The size of an open file (64-bit), -1 on failure.
int64_t file_size(int fd);
bool seek(int fd, int64_t offset);
// Reads until n bytes came or the file ended; the bytes read, or -1 on a failure.
int64_t read_data(int fd, void* buffer, size_t n);
// Writes all n bytes (resuming after partial and interrupted writes); n, or -1 on a failure.
int64_t write_data(int fd, const void* buffer, size_t n);
// Whether the close succeeded (a delayed write error shows here).
bool close_file(int fd);
// Writes the n bytes to a new file beside the path (readable by the user alone) and renames it
// over the path, so that the path holds either its old content or all the new bytes, whatever
// fails or stops the process on the way; whether it worked.
bool replace_file(const char* path, const void* bytes, size_t n);

struct DirEntry {
    std::string name;  // the OS bytes of the name, without a trailing slash
    bool folder;       // by its directory entry or, for a link, by what it leads to
};
// The entries of the folder at path ("." when empty), without "." and "..", sorted by name bytes.
// A folder counts as one whether or not it can be read. False when the folder cannot be opened or
// read to its end.
bool list_dir(const std::string& path, std::vector<DirEntry>& entries);

// Whether the path names something (file or folder). access cannot-open for a path with a NUL.
bool file_exists(Cell* path);
// Makes one folder (no parents, mode 0777 less the umask); whether it was made.
bool make_dir(Cell* path);
// Whether the path names a folder by its form: it ends with "/", or is "." or "..", or ends
// with "/." or "/..". An empty path is no folder.
bool dir_path_q(Cell* path);

// Writes data to the file, or to standard output when file is null: a string! as UTF-8, a
// binary! as its bytes, anything else molded; /lines with a block writes each value and a line
// end; /lines with other data adds one line end. /part must be an integer! (script
// invalid-refine-arg otherwise); a negative one writes nothing and answers -1. /seek writes
// there keeping the file, /append at its end. The bytes are made before the file is opened, so a
// failure to make them leaves the file as it was. Answers the bytes written; a file that cannot
// be opened or written whole raises access cannot-open with the file.
int64_t write(Cell* file, Cell* data, Cell* part, Cell* seek, bool binary, bool append, bool lines);

// A new string! of UTF-8 bytes (byte order mark skipped, CR LF and lone CR as LF), pushed.
Cell* text_to_string(const uint8_t* bytes, size_t n);
// A new block! of the lines, pushed: cut at each LF, a CR before the LF dropped; the text after
// the last LF is a last line as it is; a final LF adds no empty line.
Cell* lines_to_block(const uint8_t* bytes, size_t n);

}  // namespace simple_io

namespace file_io {

// The read action of file!: a folder path is listed, anything else read whole or from /seek for
// /part bytes (integer! arguments; a float! raises script invalid-refine-arg), as a binary!, a
// string! or a block! of line strings. A file that cannot be opened, is a folder, is 2 GiB or
// larger, or fails while read raises access cannot-open with the file. Pushes the result.
Cell* read(Cell* file, Cell* part, Cell* seek, bool binary, bool lines);
// The same on an OS path with plain numbers (-1: not given); null when the file cannot be read.
Cell* read_file(const char* path, int64_t part, int64_t seek, bool binary, bool lines);
// The folder's entries as file! names sorted by name, folders with a trailing "/", never "." or
// ".."; access cannot-open with the file when the folder cannot be listed. Pushes the block.
Cell* read_dir(Cell* file);
// rmdir for a folder path (it must be empty), unlink for anything else; whether it worked.
bool delete_(Cell* file);
// Renames without ever replacing an existing target; whether it worked.
bool rename(Cell* from, Cell* to);
// What rename falls back on where the file system refuses the no-replace flag: a hard link for a
// file, a placeholder folder for a folder; never replaces an existing target either.
bool rename_by_link(const char* from, const char* to);
// The last modification as a date! in UTC (milliseconds kept), or none for a missing file or a
// folder path that names a plain file. Pushes the result.
Cell* modified_date(Cell* file);
// The size of the file in bytes, or -1 for a folder (by form or on disk), a file that cannot be
// opened, or a size above 2147483647.
int64_t size_of(Cell* file);

}  // namespace file_io

}  // namespace zem
