// The operating system's cryptographic random source (getrandom on Linux).
// Callable from any thread.
#pragma once

#include <cstddef>

#include "platform/result.h"

namespace kd {

// Fills `len` bytes; the error is the system's text.
Result<void> os_random_bytes(void* buf, std::size_t len);

}  // namespace kd
