// The conversion service's REST client: one request per operation.
#include "convert/convert.h"

#include <nlohmann/json.hpp>

#include "auth/portal.h"
#include "commands/auth/neighbours.h"

namespace kd {

namespace {

// Read time-outs handed to http_agent. The conversion waits longest because its reply comes with
// the finished file's address.
constexpr std::uint64_t upload_slot_seconds = 30;
constexpr std::uint64_t upload_seconds = 60;
constexpr std::uint64_t convert_seconds = 180;
constexpr std::uint64_t download_seconds = 60;

// Only requests to the portal's own address use these headers: they carry the key, which addresses
// handed back by the service must not get.
HttpHeaders json_headers(const std::string& key) {
    return {{"Accept", "application/json"}, {"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

// The "message" (else "error") member of an error reply's JSON body.
std::optional<std::string> error_member(const std::string& body) {
    auto v = parse_json(body);
    if (!v || !v->is_object()) return std::nullopt;
    // A "message" that is not a string does not end the search: {"message": null, "error":
    // "quota"} yields "quota".
    for (const char* name : {"message", "error"}) {
        auto it = v->find(name);
        if (it != v->end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::string http_status_text(const std::string& what, long status) {
    return what + " (HTTP " + std::to_string(status) + ")";
}

// An address from the service's reply: only over HTTPS, and without the key.
HttpClient handed_back_client(std::uint64_t read_secs) {
    HttpClient http = http_agent(read_secs);
    http.set_https_only(true);
    return http;
}

}  // namespace

// Each search starts 3 characters past the last hit, the length of "***", so the mask is not
// scanned again and a key made of asterisks cannot loop. An empty key returns early because it
// would match at every position without end.
Error without_key(Error e, const std::string& key) {
    if (key.empty()) return e;
    for (auto pos = e.text.find(key); pos != std::string::npos; pos = e.text.find(key, pos + 3))
        e.text.replace(pos, key.size(), "***");
    return e;
}

// An empty key from the first source counts as missing, so the workspace's configuration is still
// asked.
Result<std::string> conversion_api_key(const std::optional<std::string>& workspace) {
    if (auto k = hosted_services_key(); k && !k->empty()) return *k;
    if (auto k = hosted_key_from_mcp_config(workspace); k && !k->empty()) return *k;
    return Error(std::string(no_api_key_text));
}

// Turns transport failure, error status and unreadable JSON into one kind of error, so callers
// handle either a value or a finished text. A 404 with {"message": "no file"} gives "no file (HTTP
// 404)"; with no usable body the fallback takes that place.
Result<Json> read_api_reply(const Result<HttpResponse>& outcome, const std::string& fallback) {
    if (!outcome) return Error(fallback + " (" + outcome.error().text + ")");
    const HttpResponse& r = *outcome;
    if (r.status < 400) {
        auto v = parse_json(r.body);
        if (!v) return Error(fallback + " (" + v.error().text + ")");
        return std::move(*v);
    }
    if (auto m = error_member(r.body)) return Error(http_status_text(*m, r.status));
    return Error(http_status_text(fallback, r.status));
}

// The order of `names` is the order of preference, and a member that is not a string is passed
// over. On failure the error lists the reply's member names, not their values: {"id": 7} ends in
// "(trường có sẵn: id)", and a reply that is no object lists nothing.
Result<std::string> pick_url_field(const Json& value, const std::vector<std::string>& names,
                                   const std::string& fallback) {
    std::string present;
    if (value.is_object()) {
        for (const auto& n : names) {
            auto it = value.find(n);
            if (it != value.end() && it->is_string()) return it->get<std::string>();
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!present.empty()) present += ", ";
            present += it.key();
        }
    }
    return Error(fallback + " (trường có sẵn: " + present + ")");
}

Result<UploadSlot> request_upload_url(const std::string& key, const std::string& content_type,
                                      const std::string& file_name) {
    HttpClient http = http_agent(upload_slot_seconds);
    HttpRequest req;
    req.method = "POST";
    req.url = portal_base_url() + "/api/file-conversion/upload-url";
    req.headers = json_headers(key);
    Json body = Json::object();
    body["content_type"] = content_type;
    body["filename"] = file_name;
    req.body = body.dump();
    auto reply = read_api_reply(http.send(req), "Không thể xin URL tải lên.");
    if (!reply) return std::move(reply).error();
    // The address to upload to may come under four names; the public one, which
    // convert_remote_file is later given, has one.
    auto upload = pick_url_field(*reply, {"upload_url", "presigned_url", "put_url", "url"},
                                 "Phản hồi máy chủ thiếu URL tải lên");
    if (!upload) return std::move(upload).error();
    auto pub = pick_url_field(*reply, {"public_url"}, "Phản hồi máy chủ thiếu URL công khai");
    if (!pub) return std::move(pub).error();
    return UploadSlot{std::move(*upload), std::move(*pub)};
}

// The content type is the one header set here, so the key stays out of a request to a handed-back
// address. export_markdown and render_poster pass the same type to request_upload_url and here.
Result<void> put_upload(const std::string& upload_url, const std::string& content_type, std::string_view body) {
    HttpClient http = handed_back_client(upload_seconds);
    HttpRequest req;
    req.method = "PUT";
    req.url = upload_url;
    req.headers = {{"Content-Type", content_type}};
    req.body = std::string(body);
    // The reply's body is not needed; a bounded read keeps a hostile one small.
    http.set_body_limit(1 << 20);
    auto r = http.send(req);
    if (!r) return Error("Tải lên R2 thất bại (" + r.error().text + ").");
    if (r->status >= 400) {
        if (auto m = error_member(r->body)) return Error(http_status_text(*m, r->status));
        return Error("Tải lên R2 thất bại (HTTP " + std::to_string(r->status) + ").");
    }
    return {};
}

Result<std::string> convert_remote_file(const std::string& key, const std::string& file_url,
                                        const std::string& target_format) {
    HttpClient http = http_agent(convert_seconds);
    HttpRequest req;
    req.method = "POST";
    req.url = portal_base_url() + "/api/file-conversion/convert";
    req.headers = json_headers(key);
    Json body = Json::object();
    body["file_url"] = file_url;
    body["target_format"] = target_format;
    req.body = body.dump();
    auto reply = read_api_reply(http.send(req), "Không thể chuyển đổi tệp.");
    if (!reply) return std::move(reply).error();
    return pick_url_field(*reply, {"output_url"}, "Phản hồi máy chủ thiếu URL kết quả");
}

Result<std::string> download_result(const std::string& url, const std::string& label) {
    return download_result(url, label, DownloadLimits{});
}

Result<std::string> download_result(const std::string& url, const std::string& label, const DownloadLimits& limits) {
    HttpClient http = handed_back_client(download_seconds);
    http.set_body_limit(limits.bytes);
    // A reply that trickles in under the read time-out is still ended.
    http.set_overall_timeout(limits.overall);
    HttpRequest req;
    req.url = url;
    // Stays 0 until the headers arrive, so a connection that fails earlier falls through to the
    // transport error below.
    long status = 0;
    std::string body;
    auto r = http.send_streaming(
        req, [&](const HttpResponse& head) { status = head.status; },
        [&](std::string_view piece) {
            // An error reply's body is not read.
            if (status >= 400) return false;
            body.append(piece);
            return true;
        });
    // Comes before the test of `r`: refusing the body ends the transfer early, and the HTTP status
    // says more than the broken-off read.
    if (status >= 400) return Error(label + " (HTTP " + std::to_string(status) + ").");
    if (!r) {
        // The size case is recognised by the words of the HTTP client's error, so a change of that
        // wording would turn it into the general message. The default 104857600 bytes divided by
        // 1048576 shows as 100 MB; the division drops any fraction.
        if (http.failed_in_body() && r.error().text.find("larger than") != std::string::npos)
            return Error(label + " (tệp kết quả lớn hơn " + std::to_string(limits.bytes / 1048576) + " MB).");
        return Error(label + " (" + r.error().text + ").");
    }
    if (r->status >= 400) return Error(label + " (HTTP " + std::to_string(r->status) + ").");
    return body;
}

}  // namespace kd
