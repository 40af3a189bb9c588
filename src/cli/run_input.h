// Private helper of the cli module: runs a prepared process with an optional
// payload on standard input and a time limit, collecting both outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kd::cli_detail {

Result<Collected> run_collect(ProcessCommand cmd, std::optional<std::string_view> input, std::uint64_t seconds);

// A remote-shell prefix that takes KIRO_API_KEY from standard input (the
// payload is the key alone), so the key never stands in the remote line, and
// puts the same key into the host's key file (printf is a shell builtin, so
// the key shows in no process list).
inline constexpr std::string_view key_from_stdin =
    "KIRO_API_KEY=\"$(cat)\"; export KIRO_API_KEY; "
    "(umask 077; d=\"$HOME/.kiro/dunvik-shim\"; t=\"$d/.kiro-api-key.$$\"; mkdir -p \"$d\" && chmod 700 \"$d\" && "
    "printf %s \"$KIRO_API_KEY\" > \"$t\" && mv -f \"$t\" \"$d/kiro-api-key\") 2>/dev/null; ";

// Remembers a host whose key file this process wrote.
void note_key_file_host(const std::string& host);

// The last `n` lines of an installer's output, each trimmed, blank ones
// dropped. A final line feed ends the last line; it starts no new one.
std::vector<std::string> output_tail(std::string_view text, std::size_t n);

}  // namespace kd::cli_detail
