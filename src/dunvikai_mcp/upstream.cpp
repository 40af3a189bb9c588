/*
 * Talks JSON-RPC over HTTP POST to one MCP service and turns its replies, plain JSON or event
 * streams, into results or error texts. Listing and calling tools both go through request(), which
 * first completes the initialize handshake, then sends the message with post(), and repeats it
 * once in a new session if the old one is gone. post() picks up the session id from reply heads,
 * sends it with later messages and leaves the body to parse_rpc_body(). The session id, the
 * handshake flag and the id counter persist in the object from call to call.
 */
#include "dunvikai_mcp/upstream.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "dunvikai_mcp/dunvikai_mcp.h"
#include "platform/process.h"

namespace kd::dunvikai_mcp {

namespace {

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_event_stream(const std::optional<std::string>& content_type, std::string_view body) {
    if (content_type && content_type->find("text/event-stream") != std::string::npos) return true;
    std::string_view lead = body;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\r' || lead.front() == '\n'))
        lead.remove_prefix(1);
    // The body is inspected as well, for replies whose content type is missing or different. A
    // line starting with a bare data: cannot occur in valid JSON, where text must be quoted and
    // strings cannot hold raw line breaks.
    return lead.starts_with("event:") || body.find("\ndata:") != std::string_view::npos || body.starts_with("data:");
}

// The response we are waiting for: an object with our id and an outcome.
bool is_response_to(const Json& v, const Json& id) {
    // A request sent by the service may happen to use the same id, but it has neither a result nor
    // an error and so is not taken for the reply.
    if (!v.is_object()) return false;
    if (!v.contains("result") && !v.contains("error")) return false;
    auto it = v.find("id");
    return it != v.end() && *it == id;
}

}  // namespace

std::string truncate(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // The byte at `cut` is the first one dropped; if it continues a character, the cut moves back
    // to that character's start. With max 300 and a two-byte character at bytes 299 and 300, 299
    // bytes are kept. The ellipsis adds three bytes beyond the limit.
    std::size_t cut = max;
    // Continuation bytes are 10xxxxxx; a boundary is any other byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

Result<Json> parse_rpc_body(const std::optional<std::string>& content_type, std::string_view body, const Json& id) {
    // A plain body is returned whatever its id; only an event stream, which can carry several
    // messages, is searched for the matching one.
    if (!is_event_stream(content_type, body)) {
        // Depth is limited while parsing: a deep reply would otherwise crash
        // the bridge when it is copied or written out.
        auto v = parse_json(trim(body));
        if (!v) return Error("bad JSON reply: " + v.error().text);
        return std::move(v).value();
    }
    // Event stream: the data lines of one event are joined with "\n" and the
    // event ends at a blank line (or at the end of the body).
    std::string data;
    bool have_data = false;
    // Ends the current event. The collected data is cleared whether or not it was the awaited
    // response, so an unrelated or malformed event is skipped and cannot spill into the next one.
    auto dispatch = [&]() -> std::optional<Json> {
        if (!have_data) return std::nullopt;
        have_data = false;
        std::string text = trim(data);
        data.clear();
        if (text.empty()) return std::nullopt;
        auto v = parse_json(text);
        if (!v || !is_response_to(*v, id)) return std::nullopt;
        return std::move(v).value();
    };
    std::size_t pos = 0;
    // A position of body.size() still yields one last empty line, so a body ending in a line break
    // has its final event dispatched here. Without that break the position becomes size + 1 and
    // the call after the loop handles the event.
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        // Events may use CRLF line ends; a leftover carriage return would keep a blank line from
        // ending its event.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (auto v = dispatch()) return std::move(*v);
            continue;
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with("data:")) continue;  // event:, id:, retry: and comments
        std::string_view value = line.substr(5);
        if (have_data) data.push_back('\n');
        data.append(value);
        have_data = true;
    }
    if (auto v = dispatch()) return std::move(*v);
    return Error("no JSON-RPC data frame in SSE response");
}

Upstream::Upstream(std::string url, std::string bearer, std::chrono::milliseconds limit)
    : m_agent(http_agent(upstream_timeout_secs)), m_url(std::move(url)), m_bearer(std::move(bearer)) {
    m_agent.set_overall_timeout(limit);
    m_agent.set_body_limit(upstream_body_limit);
}

std::string Upstream::redact(std::string text) const {
    // An empty key would match at every position, and each inserted mask would move the end of the
    // text as far as the search advances, so the loop would never finish.
    if (m_bearer.empty()) return text;
    static constexpr std::string_view mask = "[redacted]";
    // The search goes on after the mask, which may itself hold the key.
    for (auto at = text.find(m_bearer); at != std::string::npos; at = text.find(m_bearer, at + mask.size()))
        text.replace(at, m_bearer.size(), mask);
    return text;
}

Result<Json> Upstream::post(const Json& message, long* status) {
    HttpRequest req;
    req.method = "POST";
    req.url = m_url;
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    req.headers.emplace_back("Content-Type", "application/json");
    if (!m_bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + m_bearer);
    if (m_session_id) req.headers.emplace_back("Mcp-Session-Id", *m_session_id);
    req.body = compact(message);

    std::string body;
    bool head_seen = false;
    long code = 0;
    auto on_head = [&](const HttpResponse& head) {
        head_seen = true;
        code = head.status;
        // Kept as soon as the head is in, so a body that later fails or is
        // refused still leaves the session id.
        if (head.status < 400)
            if (auto sid = head.header("mcp-session-id"); !sid.empty()) m_session_id = sid;
    };
    auto on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto sent = m_agent.send_streaming(req, on_head, on_body);
    // The status is reported even when the body failed, so request() can still recognise a 404.
    if (head_seen && status) *status = code;
    if (!sent.ok()) {
        // Without a head the service never answered. With an error status, that status and the
        // part of the body received say more than the read failure does, so they are reported
        // instead.
        if (!head_seen) return Error(redact("upstream transport error: " + sent.error().text));
        if (code >= 400)
            return Error(redact("upstream HTTP " + std::to_string(code) + ": " + truncate(lossy_utf8(body), error_body_limit)));
        return Error(redact("read upstream body: " + sent.error().text));
    }
    code = sent->status;
    if (status) *status = code;
    if (code >= 400)
        return Error(redact("upstream HTTP " + std::to_string(code) + ": " + truncate(lossy_utf8(body), error_body_limit)));
    std::optional<std::string> content_type;
    if (auto ct = sent->header("content-type"); !ct.empty()) content_type = ct;
    // A notification has no id, so a null one is passed on.
    Json id = message.is_object() && message.contains("id") ? message["id"] : Json();
    auto parsed = parse_rpc_body(content_type, lossy_utf8(body), id);
    if (!parsed.ok()) return Error(redact(std::move(parsed).error().text));
    return parsed;
}

Json Upstream::request_message(std::string_view method, const Json& params) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    // Each message built takes a new id, including the repeat of a request after a lost session.
    m["id"] = take_id();
    m["method"] = method;
    m["params"] = params;
    return m;
}

Result<void> Upstream::ensure_init() {
    if (m_initialized) return {};
    Json params = Json::object();
    params["protocolVersion"] = protocol_version;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json::object();
    params["clientInfo"]["name"] = "dunvikai";
    params["clientInfo"]["version"] = version;
    auto reply = post(request_message("initialize", params));
    if (!reply.ok()) return std::move(reply).error();
    // post() succeeds for any well-formed reply, so a JSON-RPC error inside it has to be checked
    // for separately, here and in the tool methods.
    if (reply->is_object() && reply->contains("error"))
        return Error(redact("upstream initialize error: " + compact((*reply)["error"])));
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/initialized";
    (void)post(note);  // usually an empty 202; its outcome does not matter
    // Set only once initialize was accepted; after a failure the next call starts the handshake
    // again.
    m_initialized = true;
    return {};
}

Result<Json> Upstream::request(std::string_view method, const Json& params) {
    KD_TRY_VOID(ensure_init());
    // Noted before sending, since post() may store a new session id. A 404 to a request without a
    // session is an ordinary error and is not repeated.
    bool carried_session = m_session_id.has_value();
    long status = 0;
    auto reply = post(request_message(method, params), &status);
    if (!reply.ok() && status == 404 && carried_session) {
        // The service forgot the session: MCP asks for a fresh one.
        m_initialized = false;
        // The old id must go before the handshake, or the initialize message would carry the
        // forgotten session.
        m_session_id.reset();
        KD_TRY_VOID(ensure_init());
        // The second outcome is final, so a service that keeps answering 404 cannot cause a loop.
        reply = post(request_message(method, params));
    }
    return reply;
}

Result<std::vector<Json>> Upstream::list_tools() {
    auto reply = request("tools/list", Json::object());
    if (!reply.ok()) return std::move(reply).error();
    const Json& r = *reply;
    if (r.is_object() && r.contains("error")) return Error(redact("tools/list error: " + compact(r["error"])));
    // A reply without a tools array gives an empty list, not an error.
    std::vector<Json> tools;
    if (r.is_object() && r.contains("result") && r["result"].is_object()) {
        const Json& result = r["result"];
        if (auto it = result.find("tools"); it != result.end() && it->is_array())
            tools.assign(it->begin(), it->end());
    }
    return tools;
}

Result<Json> Upstream::call_tool(std::string tool, Json arguments) {
    Json params = Json::object();
    params["name"] = std::move(tool);
    params["arguments"] = std::move(arguments);
    auto reply = request("tools/call", params);
    if (!reply.ok()) return std::move(reply).error();
    const Json& r = *reply;
    if (r.is_object() && r.contains("error")) return Error(redact("tools/call error: " + compact(r["error"])));
    // The result is handed on untouched, including one in which the tool reports its own failure.
    // A reply with neither result nor error becomes an empty object.
    if (r.is_object() && r.contains("result")) return r["result"];
    return Json::object();
}

}  // namespace kd::dunvikai_mcp
