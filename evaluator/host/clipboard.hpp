// The desktop's clipboard, reached through its command-line tools: wl-copy and wl-paste under a
// Wayland display, xclip under an X display. The tools are started with a fixed argument vector
// (never through a shell), the data going through pipes. Without a display or a tool the
// caller keeps its own in-process clipboard.
//
// Formats: text (lines end with LF; every CR is dropped when read), a list of files (as a
// text/uri-list of file: URIs), an image (as PNG; read back from any image format it knows).
//
// Cell arguments must live where the collector sees them (data stack, Rooted, root block).
#pragma once
#include "runtime/cell.hpp"

namespace zem::clipboard {

// Whether a desktop clipboard is in use (a display and its tools are present).
bool available();

// Pushes the clipboard's content: a string!, a block! of file!, an image!, none when it holds
// nothing usable, false when the tool could not be run.
Cell* read();

// Puts the value there: none only empties the clipboard, as does an image without pixels; a
// string!, a block! of files or an image!. Any other value raises script invalid-arg. Answers
// whether the tool took it.
bool write(Cell* value);

}  // namespace zem::clipboard
