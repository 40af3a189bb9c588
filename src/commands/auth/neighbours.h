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

// Agent tool servers (src/mcp, src/dunvikai_services, src/sandbox).
Result<void> reconcile_mcp_config(const Target& target, const std::optional<std::string>& workspace);
void prewarm_tool_cache(const Target& target, const std::optional<std::string>& workspace);
std::string sandbox_connect_error(const Target& target, const std::string& error);
std::optional<std::string> hosted_services_key();
std::optional<std::string> hosted_key_from_mcp_config(const std::optional<std::string>& workspace);

// Agent conversation (src/chat/skills).
Result<void> refresh_skills_for_target(const Target& target);

}  // namespace kd
