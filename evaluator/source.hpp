// Running a source text: the values after its `Zem [...]` header are evaluated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/cell.hpp"

namespace zem::source {

// The index of the value after the header (the word Zem followed by a block) in the loaded
// block, from its head; -1 when the block has no header.
int32_t find_header(const Cell* block);

// Loads the UTF-8 text (a byte-order mark is skipped) and evaluates what follows its header.
// A text without a header raises syntax no-header with `name`, or without a name answers false
// with nothing evaluated. Errors pass on to the caller's try; those raised while the text loads
// (a syntax error, no header) take the source text around the fault as their near position.
bool run(const char* text, size_t size, const char* name = nullptr);

// Evaluates what follows the header of an already loaded block, as `run` does for a text.
bool run_block(const Cell* block, const char* name = nullptr);

}  // namespace zem::source
