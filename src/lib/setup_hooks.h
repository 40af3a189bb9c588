// The set-up step of start-up runs these once on the main thread while the
// application is built: the once-per-process repair of the agent CLI's
// settings file, the agent sessions' hooks into the hosted services, and the
// secrets key. The one-time opening of the events cache follows the page's
// first answered command, on the blocking pool. Each is defined by the module
// that owns it; all swallow their own failures.
#pragma once

namespace kd {

void open_session_cache_at_setup();
void heal_cli_settings_at_setup();
// Hands agent sessions the hosted-services bridge and trusted tools.
void install_tool_services_at_setup();
// Derives the stored secrets' key on the blocking pool while the web view
// starts, so that the first session read does not wait for it.
void prepare_secrets_key_at_setup();

}  // namespace kd
