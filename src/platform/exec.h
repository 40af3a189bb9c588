// Replacing the running process by another program (execvp). Used by the
// launcher mode, so that the program it starts keeps our terminal, process
// group and standard streams, and its exit status is ours.
#pragma once

#include "platform/process.h"
#include "platform/result.h"

namespace kd {

// Applies cmd.env on top of our environment and executes cmd.program with
// cmd.args (cwd and stream settings are ignored). Returns only on failure, with
// the system's text.
Result<void> exec_replace(const ProcessCommand& cmd);

// Resolves a program name on PATH the way execvp would; none when not found.
std::optional<std::string> which_program(const std::string& name);

}  // namespace kd
