// The agent commands: start, pre-start, prompt, cancel, answer a permission,
// stop and query agent sessions, resume an earlier one, read the events cache,
// and the registry queries. Thin handlers over src/acp and src/session_cache; the
// asynchronous ones run as runtime tasks and block only that task.
#pragma once

#include "acp/handshake.h"
#include "lib/dispatcher.h"

namespace kd {

// Spawns the actor for a finished handshake and registers its handle (shared
// by the starting commands).
void start_session_actor(AppHandle& app, const AppHandlePtr& app_ptr, const std::string& cwd, const Target& target,
                         HandshakeResult handshake);

// Test seam of agent_warm: called once the handshake has succeeded and the
// session is still current, before it is registered and parked.
void set_warm_park_hook(std::function<void()> hook);

// The portal's credit summary ({"total", "used", "remaining"} as far as they are
// numbers), or null; nothing is asked without a token.
Json fetch_credit_summary(const std::optional<std::string>& token);
// Books spent credits; the failure's text when the booking failed, none when it
// went through or was not to be made (no token, credits not above zero).
std::optional<std::string> book_agent_credits(const std::optional<std::string>& token, const std::string& agent_type,
                                              double credits);

// The local CLI's "update" run (its standard output), and {"available", "disabled"}.
Result<std::string> update_kiro_cli();
Json cli_update_availability(const std::optional<std::string>& token);

}  // namespace kd

namespace kd::commands {

Result<Json> agent_start(Invocation& inv);
Result<Json> agent_prompt(Invocation& inv);
Result<Json> agent_cancel(Invocation& inv);
Result<Json> agent_respond_permission(Invocation& inv);
Result<Json> agent_stop(Invocation& inv);
Result<Json> agent_status(Invocation& inv);
Result<Json> agent_warm(Invocation& inv);
Result<Json> agent_discard_warm(Invocation& inv);
Result<Json> agent_active_agents(Invocation& inv);
Result<Json> agent_resume(Invocation& inv);
Result<Json> agent_read_cache_page(Invocation& inv);
Result<Json> agent_record_lines(Invocation& inv);
Result<Json> agent_addon_credits(Invocation& inv);
Result<Json> agent_consume_credits(Invocation& inv);
Result<Json> agent_update_kiro_cli(Invocation& inv);
Result<Json> agent_update_availability(Invocation& inv);
Result<Json> agent_list_sessions(Invocation& inv);
Result<Json> agent_suggest_tasks(Invocation& inv);
Result<Json> agent_usage(Invocation& inv);
Result<Json> agent_list_models(Invocation& inv);
Result<Json> agent_set_model(Invocation& inv);

}  // namespace kd::commands
