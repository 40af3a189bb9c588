// Private helper of the cli module: runs a prepared process with an optional
// payload on standard input and a time limit, collecting both outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process.h"

namespace kd::cli_detail {

Result<Collected> run_collect(ProcessCommand cmd, std::optional<std::string_view> input, std::uint64_t seconds);

// A remote-shell prefix that takes KIRO_API_KEY from standard input (the
// payload is the key alone), so the key never stands in the remote line.
inline constexpr std::string_view key_from_stdin = "KIRO_API_KEY=\"$(cat)\"; export KIRO_API_KEY; ";

}  // namespace kd::cli_detail
