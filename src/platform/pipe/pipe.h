// Blocking I/O on pipe descriptors for the connections to child processes:
// reads with and without a time limit, and whole writes that turn a closed
// reader into an error instead of a SIGPIPE. Callable from any thread; each
// descriptor is used by one reader and one writer at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace kd {

// Bytes read (0 at end of stream); retries on EINTR.
Result<std::size_t> pipe_read(int fd, char* buf, std::size_t n);

enum class PipeWait { data, eof, timed_out, error };
// Waits at most `timeout` for data; `*got` holds the bytes read for `data`.
PipeWait pipe_read_for(int fd, char* buf, std::size_t n, std::chrono::milliseconds timeout, std::size_t* got);

// Writes every byte; a reader that has gone gives an error, never a signal.
Result<void> pipe_write_all(int fd, std::string_view bytes);

void pipe_close(int fd);

// A new pipe (read end, write end), both close-on-exec.
Result<std::pair<int, int>> make_pipe();

}  // namespace kd
