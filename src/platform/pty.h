// Pseudo-terminals: a control end we keep and a child process whose
// controlling terminal and standard streams are the far end. The control end
// is both the child's input (writes) and its output (reads); closing it hangs
// the terminal up. Any thread may call these; a control end is owned by its
// caller, who closes it.
#pragma once

#include <cstdint>

#include "platform/process.h"
#include "platform/result.h"

namespace kd {

struct PtyChild {
    int control_fd = -1;  // close-on-exec, non-blocking
    Child child;
};

// Opens a pseudo-terminal of `rows` x `cols` and starts `cmd` in it.
Result<PtyChild> spawn_in_pty(const ProcessCommand& cmd, std::uint16_t rows, std::uint16_t cols);
Result<void> resize_pty(int control_fd, std::uint16_t rows, std::uint16_t cols);

}  // namespace kd
