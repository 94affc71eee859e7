// Native code of library functions: C++ that gives the same result as a function's Zem body, run
// in its place where a benchmark showed the body to be slow. A native entry may decline a call
// (input it does not handle, or one the body answers with an error): the body then runs as if
// there were no native code, so every result and every error stays the body's.
//
// ZEM_NO_NATIVE=1 in the environment leaves all native code out, so the tests can prove that
// each body and its native code agree.
#pragma once
#include <cstdint>

namespace zem::library::native_code {

// Gives each library function that has native code its entry; start-up calls it once the
// library's top-level code has run.
void attach();

// Runs entry n (from 1) over the arguments of the call in progress (stack::arguments on); false
// when it declines, with the data stack as it found it.
bool run(int32_t entry);

// The JSON entries (library/json_native.cpp).
bool load_json();
bool to_json();
// rejoin (library/native_code.cpp).
bool rejoin();

}  // namespace zem::library::native_code
