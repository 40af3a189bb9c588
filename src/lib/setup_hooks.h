// The set-up step of start-up runs these once on the main thread while the
// application is built: the one-time opening of the events cache, the
// once-per-process repair of the agent CLI's settings file, and the agent
// sessions' hooks into the hosted services. Each is defined by
// the module that owns it; all swallow their own failures.
#pragma once

namespace kd {

void open_session_cache_at_setup();
void heal_cli_settings_at_setup();
// Hands agent sessions the hosted-services bridge and trusted tools.
void install_tool_services_at_setup();

}  // namespace kd
