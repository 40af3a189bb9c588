// The front end's MCP commands: the survey of the agent's configured servers
// with the ten hosted services, switching one of them or all hosted services,
// and the removal of hand-made hosted entries. Each resolves its target, does
// its file work on the blocking pool and answers; a toggle's tool-list
// refresh runs afterwards in the background.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct Invocation;

// The survey's rows and paths for (target, workspace), and "fileDamage" when
// the file in effect cannot be read (its backup made first); blocking.
Result<Json> mcp_survey_body(const Target& t, const std::optional<std::string>& workspace);
// Switches one server: a hosted id in the enabled map, anything else in
// mcp.json. The new state, or null when nothing was found to switch. Blocking.
Result<Json> mcp_set_server_enabled_body(const Target& t, const std::optional<std::string>& workspace,
                                         const std::string& name, bool enabled);
// The ids whose state changed, in table order. Blocking.
Result<Json> mcp_set_all_servers_enabled_body(const Target& t, const std::optional<std::string>& workspace,
                                              bool enabled);

namespace commands {
Result<Json> mcp_survey(Invocation& inv);
Result<Json> mcp_set_server_enabled(Invocation& inv);
Result<Json> mcp_set_all_servers_enabled(Invocation& inv);
Result<Json> mcp_reconcile(Invocation& inv);
}  // namespace commands

}  // namespace kd
