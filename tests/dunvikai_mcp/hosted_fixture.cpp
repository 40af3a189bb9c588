/*
 * Runs a Node child process that plays a set of hosted MCP services and lets tests steer and
 * inspect each one by name. The constructor passes the whole setup to the child as one JSON
 * argument, then reads one line back with the control port and the URL of each service. Later
 * changes and log queries go over plain HTTP to that port, while the URLs are for the code under
 * test. Failures to start or to steer are recorded as test failures, not thrown.
 */
#include "dunvikai_mcp/hosted_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/http.h"

namespace kd::test {

// After a failed start the service list stays empty, so url() returns an empty string for any
// name.
HostedServices::HostedServices(const std::string& bearer, const std::vector<StandIn>& services) {
    std::string peers = source_dir() + "/peers/hosted-mcp";
    const auto& certs = test_certificates();
    ::setenv("KELVRA_DUNVIK_CA_FILE", (certs / "ca.pem").c_str(), 1);

    Json config = Json::object();
    config["bearer"] = bearer;
    config["services"] = Json::array();
    for (const auto& s : services) {
        Json one = Json::object();
        one["name"] = s.name;
        // An empty tool list is left out altogether, so the child sees no tools member instead of
        // an empty one.
        if (!s.tools.empty()) one["tools"] = s.tools;
        one["json"] = s.json;
        config["services"].push_back(one);
    }
    ProcessCommand cmd;
    cmd.program = "node";
    cmd.args = {peers + "/main.mjs", certs.path(), config.dump()};
    cmd.in = Stdio::piped;
    cmd.out = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child.ok()) {
        ADD_FAILURE() << "node: " << child.error().text;
        return;
    }
    m_child = std::move(*child);
    // Blocks until the child reports its ports; parsing without exceptions turns a missing or
    // broken line into the failure below.
    Json ready = Json::parse(read_line(m_child.stdout_fd(), 20000), nullptr, false);
    if (!ready.is_object()) {
        ADD_FAILURE() << "the hosted stand-ins did not start";
        return;
    }
    m_control = ready["control"].get<int>();
    for (const auto& s : ready["services"]) m_services.push_back({s["name"], s["url"]});
}

HostedServices::~HostedServices() {
    // Ends the child's input, kills its whole group and then reaps it, so no server outlives the
    // object.
    m_child.close_stdin();
    m_child.kill_group();
    (void)m_child.wait();
}

std::string HostedServices::url(const std::string& name) const {
    for (const auto& s : m_services)
        if (s.name == name) return s.url;
    return {};
}

void HostedServices::control(const std::string& path, const Json& body) {
    HttpClient http(10);
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(m_control) + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    auto r = http.send(req);
    if (!r.ok() || r->status != 200) ADD_FAILURE() << "control " << path << " failed";
}

// Works on a copy and writes the service name last, so a "service" member in the settings cannot
// redirect the change.
void HostedServices::set(const std::string& name, const Json& settings) {
    Json body = settings;
    body["service"] = name;
    control("/set", body);
}
void HostedServices::forget(const std::string& name) { control("/forget", Json{{"service", name}}); }
void HostedServices::stop(const std::string& name) { control("/stop", Json{{"service", name}}); }

// Returns an empty array when the request fails, so a test counting entries sees none.
Json HostedServices::log(const std::string& name) {
    HttpClient http(10);
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(m_control) + "/log?service=" + name;
    auto r = http.send(req);
    if (!r.ok()) return Json::array();
    return Json::parse(r->body, nullptr, false);
}

// Keeps the logged order and drops other methods, so tests can index the calls that carried a
// body.
std::vector<Json> HostedServices::posts(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : log(name))
        if (e["method"] == "POST") out.push_back(e);
    return out;
}

std::string unreachable_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, and getsockname reads back which it was. It
    // comes in network byte order, so ntohs is needed before it goes into the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // bound, never listened: the port refuses connections
    return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/mcp";
}

}  // namespace kd::test
