#include "terminal-ui/file_dialog.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/none.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "evaluator/host/file_io.hpp"
#include "datatypes/series.hpp"
#include "runtime/stack.hpp"

namespace zem::gui::file_dialog {

namespace {

// The length of the valid UTF-8 sequence at s[i] (no overlong forms, surrogates or code points
// above U+10FFFF), 0 when there is none; cp gets the code point.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return uint8_t(s[k]); };
    const uint8_t b = byte(i);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void escape(std::string& out, uint32_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "^(%02X)", unsigned(code));
    out += text;
}

}  // namespace

std::string label(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(name, i, cp);
        if (n == 0) {
            escape(out, uint8_t(name[i]));
            ++i;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) escape(out, cp);
        else if (cp == '^') out += "^^";
        else out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

std::string normalize(std::string_view path, std::string_view cwd) {
    std::string full = !path.empty() && path[0] == '/' ? std::string(path) : std::string(cwd) + "/" + std::string(path);
    std::vector<std::string> steps;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        const std::string step = full.substr(i, j - i);
        if (step == "..") {
            if (!steps.empty()) steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        i = j + 1;
    }
    std::string out = "/";
    for (const std::string& step : steps) out += step + "/";
    return out;
}

std::string parent(const std::string& folder) {
    if (folder.size() <= 1) return "/";
    const size_t slash = folder.rfind('/', folder.size() - 2);
    return slash == std::string::npos ? std::string("/") : folder.substr(0, slash + 1);
}

std::string enter(const std::string& folder, std::string_view name) {
    std::string next;
    if (name == "../") {
        next = parent(folder);
    } else {
        // One step down: a name of its own, ending with the one slash that marks a folder.
        if (name.size() < 2 || name.back() != '/') return {};
        const std::string_view step = name.substr(0, name.size() - 1);
        if (step == "." || step == ".." || step.find('/') != std::string_view::npos ||
            step.find('\0') != std::string_view::npos)
            return {};
        next = folder + std::string(step) + "/";
    }
    DIR* dir = ::opendir(next.c_str());
    if (!dir) return {};
    ::closedir(dir);
    return next;
}

namespace {

Cell* arg(int32_t n) { return stack::arguments + n; }

// The absolute folder of a file! argument, against the process's current folder.
std::string folder_of(Cell* file) {
    const std::string path = file::to_os_path(file);
    if (!path.empty() && path[0] == '/') return normalize(path, "/");
    Cell* cwd = file::get_current_dir();
    const std::string here = string::to_utf8(cwd);
    stack::top = cwd;
    return normalize(path, here);
}

void append_value(Cell* block, Cell* value) {
    Cell* slot = series::alloc_tail(block);
    *slot = *value;
}

void push_text(Cell* block, const std::string& text, bool file) {
    Cell* value = file ? file::from_os_path(text.data(), text.size())
                       : string::from_text(text.data(), uint32_t(text.size()), string::ENCODING_UTF8);
    append_value(block, value);
    stack::top = value;
}

// `folder-entries root folders?`: the folder's entries as names (file!) each followed by its
// label (string!): with folders? %../ and the folders, else the files; none when the folder
// cannot be read.
void folder_entries() {
    const std::string root = folder_of(arg(0));
    const bool folders = arg(1)->w1 != 0;
    std::vector<simple_io::DirEntry> entries;
    if (!simple_io::list_dir(root, entries)) {
        stack::set_result(&none_value);
        return;
    }
    Cell* block = block::push_only(int32_t(std::min<size_t>(2 * entries.size() + 2, 0x7FFFFFF)));
    if (folders) {
        push_text(block, "../", true);
        push_text(block, "../", false);
    }
    for (const simple_io::DirEntry& e : entries) {
        if (e.folder != folders) continue;
        const std::string suffix = e.folder ? "/" : "";
        push_text(block, e.name + suffix, true);
        push_text(block, label(e.name) + suffix, false);
    }
    stack::set_result(block);
}

// `enter-folder root name`: the folder the entry leads to, or none.
void enter_folder() {
    const std::string root = folder_of(arg(0));
    const std::string next = enter(root, file::to_os_path(arg(1)));
    if (next.empty()) {
        stack::set_result(&none_value);
        return;
    }
    stack::set_result(file::from_os_path(next.data(), next.size()));
}

// `full-folder root`: the folder as an absolute path.
void full_folder() {
    const std::string root = folder_of(arg(0));
    stack::set_result(file::from_os_path(root.data(), root.size()));
}

// `display-text text`: the text as the dialogs show it.
void display_text() {
    const std::string shown = label(string::to_utf8(arg(0)));
    stack::set_result(string::from_text(shown.data(), uint32_t(shown.size()), string::ENCODING_UTF8));
}

}  // namespace

void register_routines() {
    routine::register_("TUI-helpers/folder-entries", folder_entries);
    routine::register_("TUI-helpers/enter-folder", enter_folder);
    routine::register_("TUI-helpers/full-folder", full_folder);
    routine::register_("TUI-helpers/display-text", display_text);
}

}  // namespace zem::gui::file_dialog
