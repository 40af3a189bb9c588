// The hosted render services' MCP client: a fresh session per call
// (initialize, the initialized notification, one tool call), replies as JSON or
// as an event stream.
#include "convert/convert.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kd {

namespace {

constexpr std::uint64_t render_read_seconds = 300;
// Counted in code points by first_chars, not in bytes. It bounds both an HTTP error body and a
// tool's failure text, so that a whole page does not end up in a message.
constexpr std::size_t error_excerpt_chars = 300;
constexpr std::string_view builtin_slides_mcp = "https://slides.kelvra.ai/mcp";
constexpr std::string_view builtin_fileconversion_mcp = "https://fileconversion.kelvra.ai/mcp";

// Replaces only the first "{}" and does not scan the inserted value, so braces inside a server's
// message stay as they are. A template without "{}" comes back unchanged.
std::string fill(const std::string& tmpl, const std::string& value) {
    std::string out = tmpl;
    if (auto pos = out.find("{}"); pos != std::string::npos) out.replace(pos, 2, value);
    return out;
}

std::string env_url(const char* name, std::string_view builtin) {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 is ignored like an unset variable, and the built-in URL is
    // used.
    if (v && is_valid_utf8(v)) return v;
    return std::string(builtin);
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xE1 shifted right by four is 14, so three bytes. A byte
        // that can start no sequence counts as one character, which keeps the loop advancing on
        // malformed text.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += len;
        ++count;
    }
    // A sequence cut off at the end of the text can carry i past it, hence the minimum.
    return std::string(s.substr(0, std::min(i, s.size())));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the argument, so the text passed in must outlive it.
std::string_view trim_blanks(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

Json initialize_request() {
    Json client = Json::object();
    client["name"] = "kelvra-dunvik";
    client["version"] = "1";
    Json params = Json::object();
    params["protocolVersion"] = default_protocol_version;
    params["capabilities"] = Json::object();
    params["clientInfo"] = client;
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    // The handshake uses id 1 and the tool call id 2; the notification between them carries no id,
    // which in JSON-RPC means that no reply is expected.
    m["id"] = 1;
    m["method"] = "initialize";
    m["params"] = params;
    return m;
}

}  // namespace

const RenderTexts& slides_texts() {
    // The texts are positional and must follow the field order of RenderTexts. The first three go
    // through fill and need a "{}"; the last two are used as they stand. The static is built once,
    // so the returned reference stays valid.
    static const RenderTexts t{"Không thể đọc phản hồi máy chủ slides ({}).", "Máy chủ slides báo lỗi: {}",
                               "Tạo PPTX thất bại: {}", "tạo PPTX thất bại", "Phản hồi máy chủ slides thiếu kết quả."};
    return t;
}

const RenderTexts& poster_texts() {
    static const RenderTexts t{"Không thể đọc phản hồi máy chủ kết xuất ({}).", "Máy chủ kết xuất báo lỗi: {}",
                               "Kết xuất poster thất bại: {}", "kết xuất poster thất bại",
                               "Phản hồi máy chủ kết xuất thiếu kết quả."};
    return t;
}

std::string slides_mcp_url() { return env_url("KIRO_SLIDES_MCP_URL", builtin_slides_mcp); }
std::string fileconversion_mcp_url() { return env_url("KIRO_FILECONVERSION_MCP_URL", builtin_fileconversion_mcp); }

// The version is sent back as a header value, so only printable ASCII passes: a line break in it
// would end the header early. An empty value is refused too.
bool usable_protocol_version(std::string_view v) {
    if (v.empty()) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

namespace {

// post_render_rpc, telling a reply whose body failed to arrive (`*body_error`).
Result<HttpResponse> post_rpc(HttpClient& http, const std::string& endpoint, const std::string& key,
                              const std::optional<std::string>& session_id,
                              const std::optional<std::string>& protocol_version, const Json& message,
                              std::optional<std::string>* body_error) {
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    // Both reply forms are accepted here because parse_render_reply can read either, choosing by
    // the reply's content type.
    req.headers = {{"Authorization", "Bearer " + key},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    if (session_id) req.headers.emplace_back("Mcp-Session-Id", *session_id);
    if (protocol_version) req.headers.emplace_back("MCP-Protocol-Version", *protocol_version);
    req.body = message.dump();
    auto r = http.send(req);
    // Set only when the request failed while the body was arriving, so call_render_tool can report
    // an unreadable reply instead of a failed connection. The error is still returned below.
    // Callers that don't need the difference pass null.
    if (!r && body_error && http.failed_in_body()) *body_error = r.error().text;
    if (!r) return Error("Không thể kết nối máy chủ kết xuất (" + r.error().text + ").");
    if (r->status >= 400)
        return Error("Máy chủ kết xuất trả lỗi (HTTP " + std::to_string(r->status) + "). " +
                     first_chars(r->body, error_excerpt_chars));
    return r;
}

}  // namespace

Result<HttpResponse> post_render_rpc(HttpClient& http, const std::string& endpoint, const std::string& key,
                                     const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& protocol_version, const Json& message) {
    return post_rpc(http, endpoint, key, session_id, protocol_version, message, nullptr);
}

// Returns the JSON-RPC message in the reply. In an event stream the last object with a "result" or
// "error" wins, so progress messages before it are skipped. A plain body is parsed whole and may
// be something other than an object, which the caller has to check.
Result<Json> parse_render_reply(std::string_view content_type, std::string_view body) {
    // Searched for rather than compared, since the header may carry parameters such as a charset,
    // and in lower case because media types ignore case.
    if (lower(content_type).find("text/event-stream") != std::string::npos) {
        std::optional<Json> kept;
        std::size_t start = 0;
        while (start <= body.size()) {
            auto nl = body.find('\n', start);
            std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            // Without a further line feed, start moves beyond the size and ends the loop, so a
            // last line that lacks a line feed is still read once.
            start = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
            auto lead = line.find_first_not_of(" \t\r\f\v");
            if (lead == std::string_view::npos) continue;
            line.remove_prefix(lead);
            if (line.substr(0, 5) != "data:") continue;
            std::string_view payload = trim_blanks(line.substr(5));
            // "[DONE]" is an end marker and not JSON; an empty payload carries nothing to parse.
            if (payload.empty() || payload == "[DONE]") continue;
            auto v = parse_json(payload);
            if (!v || !v->is_object() || (!v->contains("result") && !v->contains("error"))) continue;
            kept = std::move(*v);
        }
        if (kept) return std::move(*kept);
        return Error("Máy chủ slides không trả về kết quả JSON-RPC.");
    }
    auto v = parse_json(trim_blanks(body));
    if (!v) return Error("Không thể đọc phản hồi máy chủ slides (" + v.error().text + ").");
    return std::move(*v);
}

Result<Json> call_render_tool(const std::string& endpoint, const std::string& key, const std::string& tool,
                              const Json& arguments, const RenderTexts& texts) {
    HttpClient http = http_agent(render_read_seconds);
    std::optional<std::string> session;
    std::string version(default_protocol_version);

    // A failed or unreadable handshake is not reported here. The call goes on without a session id
    // and with the default version, and if the service is really down, the tool call below returns
    // the error.
    if (auto init = post_render_rpc(http, endpoint, key, std::nullopt, std::nullopt, initialize_request())) {
        if (std::string id = init->header("mcp-session-id"); !id.empty()) session = id;
        std::string type = init->header("content-type");
        auto v = parse_render_reply(type.empty() ? "application/json" : type, init->body);
        if (v && v->is_object()) {
            auto res = v->find("result");
            if (res != v->end() && res->is_object()) {
                auto pv = res->find("protocolVersion");
                // A value that would break the header line is refused here.
                if (pv != res->end() && pv->is_string() && usable_protocol_version(pv->get<std::string>()))
                    version = pv->get<std::string>();
            }
        }
    }

    // Sent after the handshake and before the tool call, with the session and version just agreed.
    // Its outcome is ignored, because the tool call shows whether the session works.
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/initialized";
    (void)post_render_rpc(http, endpoint, key, session, version, note);

    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments;
    Json call = Json::object();
    call["jsonrpc"] = "2.0";
    call["id"] = 2;
    call["method"] = "tools/call";
    call["params"] = params;
    std::optional<std::string> body_error;
    // Uses post_rpc directly, as this is the one request where a body that broke off gets its own
    // message.
    auto reply = post_rpc(http, endpoint, key, session, version, call, &body_error);
    if (!reply && body_error) return Error(fill(texts.unreadable, *body_error));
    if (!reply) return std::move(reply).error();

    std::string type = reply->header("content-type");
    // A reply without a content type is read as plain JSON, as in the handshake.
    auto v = parse_render_reply(type.empty() ? "application/json" : type, reply->body);
    if (!v) return std::move(v).error();
    if (v->is_object()) {
        // Checked before "result", so a message that holds both counts as a failure. The general
        // detail stands in when the error has no text message.
        if (auto err = v->find("error"); err != v->end()) {
            std::string detail = "lỗi không xác định";
            if (err->is_object()) {
                auto m = err->find("message");
                if (m != err->end() && m->is_string()) detail = m->get<std::string>();
            }
            return Error(fill(texts.error_reply, detail));
        }
        if (auto res = v->find("result"); res != v->end()) {
            if (res->is_object()) {
                auto is_error = res->find("isError");
                // A tool can fail inside a successful JSON-RPC reply: "isError" is then true and
                // the reason is the text of the first content item. Without such a text, the
                // default detail is shown.
                if (is_error != res->end() && is_error->is_boolean() && is_error->get<bool>()) {
                    std::string detail = texts.default_detail;
                    auto content = res->find("content");
                    if (content != res->end() && content->is_array() && !content->empty() &&
                        (*content)[0].is_object()) {
                        auto t = (*content)[0].find("text");
                        if (t != (*content)[0].end() && t->is_string()) detail = t->get<std::string>();
                    }
                    return Error(fill(texts.tool_failure, first_chars(detail, error_excerpt_chars)));
                }
            }
            // The whole result object is handed back, so the caller picks out the content it
            // needs.
            return *res;
        }
    }
    // Reached when the reply is no object or has neither "error" nor "result".
    return Error(texts.missing_result);
}

}  // namespace kd
