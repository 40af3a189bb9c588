// The bridge's client of one hosted MCP service over Streamable HTTP: JSON-RPC
// by POST, replies as JSON or as an event stream, the session id carried in
// "Mcp-Session-Id". Blocking; one thread at a time per Upstream, no lock.
// Error texts never carry the bearer key. A reply's head (status, session id)
// counts as soon as it arrives, whatever becomes of its body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http.h"
#include "platform/json_util.h"
#include "platform/result.h"

namespace kd::dunvikai_mcp {

inline constexpr std::uint64_t upstream_timeout_secs = 30;
inline constexpr std::size_t upstream_body_limit = 10 * 1024 * 1024;
inline constexpr std::size_t error_body_limit = 300;

class Upstream {
public:
    // `limit` bounds each whole exchange, from connecting to the body's end.
    Upstream(std::string url, std::string bearer,
             std::chrono::milliseconds limit = std::chrono::seconds(upstream_timeout_secs));

    std::uint64_t take_id() { return m_next_id++; }
    // Sends one message; the reply message, or an error text. `status` gets
    // the HTTP status when a reply came.
    Result<Json> post(const Json& message, long* status = nullptr);
    Result<void> ensure_init();
    Result<std::vector<Json>> list_tools();
    Result<Json> call_tool(std::string tool, Json arguments);

    const std::optional<std::string>& session_id() const { return m_session_id; }
    bool initialized() const { return m_initialized; }

private:
    // A request that, when the service has forgotten our session (404 to a
    // request carrying its id), starts a new session once and asks again.
    Result<Json> request(std::string_view method, const Json& params);
    Json request_message(std::string_view method, const Json& params);
    std::string redact(std::string text) const;

    HttpClient m_agent;
    std::string m_url;
    std::string m_bearer;
    std::optional<std::string> m_session_id;
    bool m_initialized = false;
    std::uint64_t m_next_id = 1;
};

// Reads a reply body. An event stream is searched for the response to `id`
// (an object with that "id" and a "result" or "error"); notifications and
// other frames before it are skipped. A plain body is one JSON value.
Result<Json> parse_rpc_body(const std::optional<std::string>& content_type, std::string_view body,
                            const Json& id);

// At most `max` bytes, cut at a character boundary, then "…" when cut.
std::string truncate(std::string_view text, std::size_t max);

}  // namespace kd::dunvikai_mcp
