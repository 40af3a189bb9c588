// The hosted-service stand-ins (peers/hosted-mcp/main.mjs) as a child process
// for the bridge's native tests: a throw-away CA the bridge is told to trust,
// HTTPS services on 127.0.0.1 and a plain-HTTP control port.
#pragma once

#include <string>
#include <vector>

#include "dunvikai_mcp/dunvikai_mcp.h"
#include "platform/json_util.h"
#include "platform/process.h"
#include "support/support.h"

namespace kd::test {

struct StandIn {
    std::string name;
    std::vector<std::string> tools;  // empty: the stand-in's default
    bool json = false;
};

class HostedServices {
public:
    HostedServices(const std::string& bearer, const std::vector<StandIn>& services);
    ~HostedServices();

    const std::vector<dunvikai_mcp::Service>& services() const { return m_services; }
    std::string url(const std::string& name) const;
    void set(const std::string& name, const Json& settings);
    void forget(const std::string& name);
    void stop(const std::string& name);
    // The requests the service received, oldest first.
    Json log(const std::string& name);
    // POSTed JSON-RPC bodies only.
    std::vector<Json> posts(const std::string& name);

private:
    void control(const std::string& path, const Json& body);
    Child m_child;
    int m_control = 0;
    std::vector<dunvikai_mcp::Service> m_services;
};

// A URL on 127.0.0.1 where nothing listens.
std::string unreachable_url();

}  // namespace kd::test
