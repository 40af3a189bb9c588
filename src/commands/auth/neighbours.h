// What the account commands and the target preparation call in other areas.
// Until those areas are built, neighbours_pending.cpp holds weak stand-in
// definitions; the owning area's own definition replaces each one (delete the
// stand-in then).
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

// Sandboxes (src/sandbox).
std::string sandbox_connect_error(const Target& target, const std::string& error);

// Agent conversation (src/chat/skills).
Result<void> refresh_skills_for_target(const Target& target);

}  // namespace kd
