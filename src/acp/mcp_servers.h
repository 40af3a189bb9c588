// The MCP servers a session offers the agent: the front end's extra stdio
// servers (OfficeBridgeLaunch records), the hosted-services bridge server, and
// the servers of the agent's own MCP configuration on the target, and the
// protocol's JSON forms of them. Reading the configuration is blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

struct OfficeBridgeLaunch {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    StringPairs env;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> reverse_forward;  // remote, local
};

// Reads a list of records; the error is the JSON reader's detail text.
Result<std::vector<OfficeBridgeLaunch>> read_office_bridge_launches(const Json& list);
Json office_bridge_launch_json(const OfficeBridgeLaunch& r);

struct SessionMcpStdio {
    std::string name, command;
    std::vector<std::string> args;
    StringPairs env;
};
struct SessionMcpHttp {
    std::string name, url;
    StringPairs headers;
};
struct SessionMcpSse {
    std::string name, url;
    StringPairs headers;
};
using SessionMcpServer = std::variant<SessionMcpStdio, SessionMcpHttp, SessionMcpSse>;

StringPairs json_string_pairs(const Json* value);
std::optional<std::string> json_string(const Json& value);
std::optional<std::pair<std::string, std::string>> json_string_pair(const std::string& name, const Json& value);

// The agent's configured servers: the workspace's .kiro/settings/mcp.json when it
// exists on the target, else the user's; never fails (problems give fewer servers).
std::vector<SessionMcpServer> read_session_mcp_servers(const Target& target, const std::string& cwd);
// The same from a file's text (comments allowed).
std::vector<SessionMcpServer> parse_session_mcp_servers(std::string_view text);

// The front end's records followed by the bridge server, if there is one.
std::vector<OfficeBridgeLaunch> compose_launch_servers(std::vector<OfficeBridgeLaunch> extra, const std::string& cwd,
                                                       const Target& target);
std::vector<SessionMcpServer> load_config_servers(const std::string& cwd, const Target& target);

// The protocol's "mcpServers" list: launch records (without their forwards), then
// the configured servers.
Json mcp_servers_param(const std::vector<OfficeBridgeLaunch>& launch, const std::vector<SessionMcpServer>& config);

}  // namespace kd
