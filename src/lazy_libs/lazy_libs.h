// OpenSSL's libcrypto, libsodium and libarchive, loaded on their first use.
// This module defines the few functions of theirs the program calls; each
// loads its library the first time one of them runs and forwards to the
// library's own (platform/lazy_library.h). The program and the window module
// link these instead of the libraries, so a start maps none of them (nor
// libarchive's own dependencies) until a secret, a signature or an update
// package is handled: a window's start needs none of them. Callers include the
// libraries' own headers and call them as usual. Thread-safe: each function
// binds once.
#pragma once

namespace kd::lazy_libs {

// The file names loaded, for tests.
extern const char* const crypto_soname;
extern const char* const sodium_soname;
extern const char* const archive_soname;

}  // namespace kd::lazy_libs
