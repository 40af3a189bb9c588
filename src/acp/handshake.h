// Bringing an agent session to life: starting `kiro-cli acp` on a target
// (spawn_agent_cli) and the protocol handshake over its pipes (run_handshake):
// "initialize", then "session/new" or "session/load" with the session's MCP
// servers. Both block the calling task; on a failed handshake the agent's
// process tree has been killed before the error comes back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent_process.h"
#include "acp/connection.h"
#include "acp/mcp_servers.h"
#include "acp/notify.h"
#include "acp/permission.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

class AppHandle;

// The agent's own tools that are always trusted, in this order.
inline constexpr const char* BUILTIN_TRUSTED_TOOLS[] = {"fs_read", "glob", "grep", "code",
                                                        "introspect", "web_search", "web_fetch"};

struct AgentSpawnRequest {
    std::string cwd;
    Target target;
    std::vector<OfficeBridgeLaunch> servers;  // only their reverse forwards are used here
    std::optional<std::string> agent_key;
    std::optional<std::string> model;
};

struct SpawnedAgent {
    AgentProcessPtr process;
    int stdin_fd = -1;   // ours to write
    int stdout_fd = -1;  // ours to read
};

inline constexpr std::string_view k_kiro_not_found_text =
    "kiro-cli not found. Install it and ensure it is on your PATH.";

// The trusted-tools list: the built-in names, then the enabled hosted services' tools.
std::string trusted_tools_list(const std::optional<std::string>& workspace);
// The process to start (no side effects); `Error` carries the spawn error's text.
Result<ProcessCommand> agent_command(const AgentSpawnRequest& req);
Result<SpawnedAgent> spawn_agent_cli(const AgentSpawnRequest& req);
void kill_agent_process(const AgentProcessPtr& process);

struct HandshakeRequest {
    SpawnedAgent agent;
    // Gets the log lines of malformed messages; when resuming, also the replayed events.
    std::shared_ptr<AppHandle> app;
    std::string cwd;
    std::vector<OfficeBridgeLaunch> launch_servers;
    std::vector<SessionMcpServer> config_servers;
    std::optional<std::string> session_id;  // present: load it
    ConnectionLimits limits = {};
};

struct HandshakeResult {
    AgentProcessPtr process;
    std::string session_id;
    std::vector<Json> replayed_events;
    Receiver<UiEvent> updates;
    Receiver<PermissionEnvelope> permissions;
    std::shared_ptr<MeteringSlot> metering;
    ConnectionPtr connection;
    bool image_prompts = false;
};

inline constexpr std::size_t UPDATE_CHANNEL_CAPACITY = 64;
inline constexpr std::size_t PERMISSION_CHANNEL_CAPACITY = 8;

// Time limits of the handshake's requests; tests shorten them.
struct HandshakeTimeouts {
    Duration initialize = std::chrono::seconds(60);
    Duration load = std::chrono::seconds(180);
    Duration create = std::chrono::seconds(60);
};

Result<HandshakeResult> run_handshake(HandshakeRequest req, HandshakeTimeouts timeouts = {});

}  // namespace kd
