// The set-up step of start-up runs these once on the main thread while the
// application is built: the one-time opening of the events cache and the
// once-per-process repair of the agent CLI's settings file. Each is defined by
// the module that owns it; both swallow their own failures.
#pragma once

namespace kd {

void open_session_cache_at_setup();
void heal_cli_settings_at_setup();

}  // namespace kd
