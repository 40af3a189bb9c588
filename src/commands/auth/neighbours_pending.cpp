// Weak stand-ins for the neighbours of neighbours.h; each owning area's own
// definition takes precedence at link time.
#include "commands/auth/neighbours.h"

#include "auth/accounts.h"

#define KD_PENDING __attribute__((weak))

namespace kd {

// Filled by the agent tool servers area (MCP configuration files).
KD_PENDING Result<void> reconcile_mcp_config(const Target&, const std::optional<std::string>&) { return {}; }
// Filled by the agent tool servers area (tool-list cache).
KD_PENDING void prewarm_tool_cache(const Target&, const std::optional<std::string>&) {}
// Filled by the sandbox area; without it every error passes unchanged.
KD_PENDING std::string sandbox_connect_error(const Target&, const std::string& error) { return error; }
// Filled by the hosted-services area; the rule is small enough to hold here
// meanwhile: the stored account's product key, when not empty.
KD_PENDING std::optional<std::string> hosted_services_key() {
    Creds c = load_creds();
    if (!c.account || c.account->dunvik_api_key.empty()) return std::nullopt;
    return c.account->dunvik_api_key;
}
// Filled by the agent tool servers area (MCP configuration files).
KD_PENDING std::optional<std::string> hosted_key_from_mcp_config(const std::optional<std::string>&) {
    return std::nullopt;
}
// Filled by the agent conversation area (skills).
KD_PENDING Result<void> refresh_skills_for_target(const Target&) { return {}; }

}  // namespace kd
