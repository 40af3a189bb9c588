// A plain thread with a chosen stack size, for work that needs more stack than
// the default (the application context is built on one of 8 MiB).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace kd {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to
// finish. Fails only when the thread cannot be created; `fn` must not throw.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

// Names the calling thread (cut to the system's 15 characters), so that a
// profile or /proc tells the program's threads apart by what they do.
void set_thread_name(std::string_view name);

}  // namespace kd
