// The system object: the one object through which the runtime and the language share state.
// The library's top level builds it in full; before that, start-up makes a provisional one that
// serves the errors raised while the library starts and hands the library the parts it cannot
// make from its text: `catalog/errors` (the error catalog), `standard/error` (the prototype of
// every error), `standard/port`, `standard/url-parts` and `standard/scheme`, `state/stack-trace`
// and `state/source-files`, `words` (the global context as an object), `build` (date, revision
// and output path of this build), `script/args` (the command line), `null-handle` and
// `float-flags` (the routine behind system/options/float/on-change*).
#pragma once

namespace zem::system_object {

// Makes the object, stores it under the global word `system` and points the error module at
// the catalog and the error prototype (in root-block cells), then makes the error module's
// spare stack-overflow error. Needs the well-known words and the object! and error! types.
void init();

}  // namespace zem::system_object
