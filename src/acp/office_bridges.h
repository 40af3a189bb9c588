// Which Office bridge launch records the native side itself produced. The
// front end hands these records back to agent_start; a record that the Office
// integration (relay area) did not create would start an arbitrary program, so
// only known records are accepted. The relay area installs its check with
// set_office_bridge_check when it is built; until then no record is known.
#pragma once

#include <functional>

#include "acp/mcp_servers.h"

namespace kd {

void set_office_bridge_check(std::function<bool(const OfficeBridgeLaunch&)> check);
bool is_native_office_bridge(const OfficeBridgeLaunch& record);

}  // namespace kd
