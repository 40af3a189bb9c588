// The relay area's commands: Office bridges for remote participants
// (start, stop, and the front end's answers to relayed Office commands).
// The commands run on the main loop; none of them writes to a socket there.
#pragma once

#include "lib/dispatcher.h"

namespace kd::commands {

Result<Json> relay_office_bridge_start(Invocation& inv);
Result<Json> relay_office_bridge_stop(Invocation& inv);
Result<Json> relay_office_command_result(Invocation& inv);
// The relay endpoint the page connects to (the same the page's policy admits).
Result<Json> relay_endpoint(Invocation& inv);

}  // namespace kd::commands

namespace kd::relay {

// Makes agent_start accept exactly the launch records of live bridges.
void install_office_bridge_check();

}  // namespace kd::relay
