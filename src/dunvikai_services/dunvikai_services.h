// The maker's ten hosted MCP services as the desktop program sees them: the
// built-in table (HOSTED_SERVICES, whose order every list of services follows),
// which of them the user switched on or off (dunvikai-services.json per scope,
// always on this machine), the tool-list cache prewarm, and the bridge server
// entry handed to every agent session, deploying the bridge program to SSH
// hosts when needed.
//
// Everything is blocking and callable from any thread (callers use the
// blocking pool), except prewarm_tool_cache_in_background, which returns at
// once. install_tool_services hands the agent sessions their hooks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/mcp_servers.h"
#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct HostedService {
    std::string_view id;
    std::vector<std::string_view> tools;
    std::string_view title;
    std::string_view description;
    // "https://<host>/mcp", the host being a setting.
    std::string url() const;
};

const std::vector<HostedService>& hosted_services();
const HostedService* find_hosted_service(std::string_view id);
std::optional<std::size_t> hosted_service_index(std::string_view id);
std::vector<std::pair<std::string, std::string>> hosted_service_endpoints();
// Table ids first in table order, then by lower-cased text, then exact text.
bool compare_service_ids(std::string_view a, std::string_view b);

enum class ServiceScope { global, workspace };
using EnabledServices = std::map<std::string, bool>;

std::optional<std::string> services_file_path(ServiceScope scope, const std::optional<std::string>& workspace);
EnabledServices parse_enabled_map(const std::string& path);
EnabledServices load_enabled_map(ServiceScope scope, const std::optional<std::string>& workspace);
Result<void> set_service_enabled(ServiceScope scope, const std::optional<std::string>& workspace, std::string_view id,
                                 bool enabled);
bool is_service_enabled(const std::optional<std::string>& workspace, std::string_view id);

// {"name": id, "url": url} of the enabled services, in table order.
Json enabled_service_objects(const std::optional<std::string>& workspace);
// "<id>__<tool>" of every tool of the enabled services, in table order.
std::vector<std::string> hosted_trusted_tools(const std::optional<std::string>& workspace);

// <home>/.kiro/cache/dunvikai-tools.json on this machine.
std::optional<std::string> tool_cache_path();
// Fills the cache with the enabled services' tools (local target only); up to
// the bridge's fetch limit. At most one refresh runs per cache file at a time.
void prewarm_tool_cache(const Target& target, const std::optional<std::string>& workspace);
// The same on the blocking pool; a request made while one runs is folded into
// one more refresh after it, with the latest arguments.
void prewarm_tool_cache_in_background(const Target& target, const std::optional<std::string>& workspace);
// Waits until no background refresh runs (tests, benchmarks).
void wait_for_prewarm_idle();

// The bridge server entry for a session of (cwd, target), or none.
std::optional<OfficeBridgeLaunch> deploy_bridge_helper(const std::string& cwd, const Target& target);
// "dunvikai-mcp-<triple>" for an `uname -sm` output, or none.
std::optional<std::string> helper_triple(std::string_view uname_output);
// A helper program this build carries for SSH hosts: prebuilt copies named
// "<name>-<target triple>" in the first of `folders` that holds one, and the
// line the installed program answers to --version.
struct RemoteHelper {
    std::string name;
    std::vector<std::string> folders;
    std::string expected_version;
};
// Makes `program` (in the folder `bin`) on the host this build's copy of the
// helper for the host's platform: checked by SHA-256, uploaded only when it
// differs (to a temporary file, made executable, renamed over the old one,
// so a running copy keeps running), then probed with --version. Blocking.
Result<void> install_remote_helper(const Target& t, const std::string& bin, const std::string& program,
                                   const RemoteHelper& helper);
// Tests run outside the desktop program: the local bridge command to use.
void set_local_bridge_program(std::optional<std::string> path);
// Forgets the SSH hosts whose bridge was found current (tests).
void forget_bridge_deployments();

// Hands the agent sessions the bridge entry, the trusted tools, the URL test
// and the key lookup.
void install_tool_services();

}  // namespace kd
