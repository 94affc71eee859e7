// The file and folder dialogs' view of the file system: folder listings with the labels the
// dialogs show, and moving between folders. The dialogs themselves are views of the view engine;
// these are the parts that touch the OS and untrusted names.
//
// A folder is moved into only by the name of an entry listed in it, and out of only to its parent
// as written: the dialog never resolves links, so ../ leads back to where the user came from.
// Names reach the terminal only through label(), which escapes what the terminal would act on.
#pragma once
#include <string>
#include <string_view>

namespace zem::gui::file_dialog {

// The text shown for a name: control characters (C0, DEL, C1) and bytes that are no valid UTF-8
// as ^(XX) with the hexadecimal code, a caret as ^^, everything else as it is.
std::string label(std::string_view name);

// A folder path made absolute against cwd, its "." and ".." steps and repeated slashes resolved
// as written, ending with a slash.
std::string normalize(std::string_view path, std::string_view cwd);

// The folder above an absolute folder path ending with a slash; the root is its own parent.
std::string parent(const std::string& folder);

// The folder reached from an absolute folder by one listed entry name ("../" for the parent, or a
// folder name ending with a slash); empty when the name is no single step or the folder reached
// cannot be read.
std::string enter(const std::string& folder, std::string_view name);

// Adds the dialogs' routines to the routine table.
void register_routines();

}  // namespace zem::gui::file_dialog
