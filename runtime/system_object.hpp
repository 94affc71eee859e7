// The system object: the one object through which the runtime and the language share state.
// The library's top level will build it in full; until then start-up makes the fields the runtime
// reads: `system/catalog/errors` (the error catalog, from the catalog source),
// `system/state/stack-trace` (1) and `system/state/source-files` (an empty block),
// `system/options/money-digits` (2), `system/standard/error` (the prototype of every error), and
// `system/locale` with its month and day names.
#pragma once

namespace zem::system_object {

// Makes the object, stores it under the global word `system` and points the error module at
// the catalog and the error prototype (in root-block cells), then makes the error module's
// spare stack-overflow error. Needs the well-known words and the object! and error! types.
void init();

}  // namespace zem::system_object
