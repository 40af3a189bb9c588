/*
 * Answers a command with the shell's relay endpoint as JSON.
 */
#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include "shell/config.h"

namespace kd::commands {

// The invocation goes unread, so arguments change nothing.
Result<Json> relay_endpoint(Invocation&) { return Json(shell::relay_endpoint()); }

}  // namespace kd::commands
