// What agent sessions need of the agent's tool servers (the hosted-services
// area): the bridge server entry for a session, the trusted tool names of the
// enabled hosted services, the test for a hosted service's URL, and the product
// key. That area installs its functions with set_tool_services at start-up;
// until it does, sessions get no bridge server, no hosted tools, and the
// product key stored with the account.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp/mcp_servers.h"

namespace kd {

struct ToolServices {
    // deploy_bridge_helper: the bridge server for (cwd, target), or none. Blocking.
    std::function<std::optional<OfficeBridgeLaunch>(const std::string& cwd, const Target& target)> bridge_server;
    // "service__tool" names of the enabled services, in table order; the
    // workspace is none for SSH targets.
    std::function<std::vector<std::string>(const std::optional<std::string>& workspace)> hosted_trusted_tools;
    std::function<bool(const std::string& url)> is_hosted_service_url;
    std::function<std::optional<std::string>()> hosted_services_key;
};

void set_tool_services(ToolServices services);
ToolServices tool_services();

}  // namespace kd
