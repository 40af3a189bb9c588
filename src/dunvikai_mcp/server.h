// The bridge's stdio server: one JSON-RPC message per line in, at most one
// compact reply line out per message. Everything here runs on the main
// thread; only the background tool-list refresh runs elsewhere and it never
// writes to the output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dunvikai_mcp/dunvikai_mcp.h"
#include "dunvikai_mcp/upstream.h"
#include "platform/result.h"

namespace kd::dunvikai_mcp {

// Where reply lines go (the text has no line break; the writer adds it).
using LineWriter = std::function<void(std::string_view)>;
// Seconds since the Unix epoch; the cache's age is judged by it.
using UnixClock = std::function<std::uint64_t()>;

class Server {
public:
    // From DUNVIKAI_MCP_SERVICES, DUNVIKAI_MCP_BEARER and DUNVIKAI_MCP_CACHE.
    static Server from_env();
    Server(std::vector<Service> services, std::string bearer, std::string cache_path, LineWriter out = {});

    // Serves standard input until it ends.
    void run();
    void handle_line(std::string_view line);
    Result<Json> handle_request(std::string_view method, const Json& params);
    void write(const Json& message);

    // For tests at the cache's age boundary; none puts back the system clock.
    void set_clock(UnixClock clock);

    Json tools_list();
    Json tools_call(const std::string& name, Json arguments);

private:
    std::vector<Service> m_services;
    std::string m_bearer;
    std::string m_cache_path;
    std::map<std::string, std::unique_ptr<Upstream>> m_upstreams;
    LineWriter m_out;
    UnixClock m_clock;
};

// The service owning a namespaced name (first configured prefix wins) and
// the rest of the name.
std::optional<std::pair<Service, std::string>> route(const std::vector<Service>& services, std::string_view name);
// {"content":[{"type":"text","text":message}],"isError":true}
Json tool_error(std::string_view message);

// Whether a refresh started by tools/list is still running in this process.
bool background_refresh_running();

// The reply to a line that is not valid UTF-8.
inline constexpr std::string_view invalid_utf8_message = "parse error: line is not valid UTF-8";

}  // namespace kd::dunvikai_mcp
