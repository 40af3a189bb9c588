// Handlers of the commands the dispatcher carries out itself, and the one place
// that pulls in every area's command header for the table.
#pragma once

#include "commands/agent/agent_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/docs/docs.h"
#include "commands/update/update.h"
#include "commands/fs/fs.h"
#include "commands/mcp/mcp_commands.h"
#include "commands/sandbox/sandbox_commands.h"
#include "commands/skills/skills_commands.h"
#include "pty/pty.h"
#include "lib/dispatcher.h"
#include "relay/relay.h"

namespace kd::commands {

Result<Json> list_ssh_hosts(Invocation& inv);

}  // namespace kd::commands
