// Functions of a shared library bound on first use (see src/lazy_libs), and a
// check for whether a library is loaded. Callable from any thread.
#pragma once

namespace kd {

// The address of `symbol` in the library `soname`, loading it first if needed
// (it stays loaded). A library or function that cannot be found is a broken
// installation, like a missing dependency at start: the process ends with a line
// on standard error.
void* bind_library_function(const char* soname, const char* symbol);

// Whether the library with this file name (e.g. "libcrypto.so.3") is loaded now.
bool library_loaded(const char* soname);

}  // namespace kd
