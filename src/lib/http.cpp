/*
 * Performs one blocking HTTP exchange at a time through the libcurl functions that curl_api()
 * supplies. send_streaming sets the handle up afresh and keeps a Transfer on its stack; during
 * easy_perform curl calls on_header and on_write, which fill the response, feed the caller's sinks
 * and enforce the body limit through that shared Transfer. Its flags then tell a deliberate stop
 * from a failure. The curl handle is kept between sends on one client.
 */
#include "lib/http.h"
#include "lib/curl_api.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kd {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

struct Transfer {
    HttpResponse* resp;
    const HttpHeadSink* on_head;
    const HttpBodySink* on_body;
    std::size_t limit = 0;  // 0: none
    bool following = true;
    std::size_t received = 0;
    bool head_sent = false;
    bool stopped = false;
    bool too_large = false;

    void send_head() {
        if (head_sent) return;
        head_sent = true;
        if (on_head && *on_head) (*on_head)(*resp);
    }
};

// A 301 without a Location, or a 304, gives no address to follow and counts as the final reply.
bool is_followed_redirect(const HttpResponse& r) {
    switch (r.status) {
        case 301: case 302: case 303: case 307: case 308: return !r.header("location").empty();
        default: return false;
    }
}

// curl calls this once per header line. Returning anything but size * n makes it abort with
// CURLE_WRITE_ERROR, which is how the limit below ends a transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
        // The end of a head. Interim answers (1xx) and redirects that will be
        // followed are not the reply; the final head is handed on at once,
        // before the body, so its status and headers survive a body failure.
        auto& r = *t->resp;
        if (r.status < 200 || (t->following && is_followed_redirect(r))) return size * n;
        t->send_head();
        if (t->limit) {
            auto len = r.header("content-length");
            char* end = nullptr;
            unsigned long long declared = len.empty() ? 0 : std::strtoull(len.c_str(), &end, 10);
            // Refused only when the whole value parses as a number: with a limit of 1000, 1001
            // stops here and 1000 goes on. A missing or malformed length is left to the count in
            // on_write.
            if (!len.empty() && end && *end == '\0' && declared > t->limit) {
                t->too_large = true;
                return 0;  // ends the transfer before the body
            }
        }
        return size * n;
    }
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or 100-continue) starts over; so
        // does one after a proxy's answer to CONNECT, which looked final.
        t->resp->headers.clear();
        if (t->received == 0) t->head_sent = false;
        auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" has it at
        // index 8, so characters 9 to 11 give 404. "HTTP/2 200" works alike.
        if (sp != std::string_view::npos) t->resp->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        t->resp->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->send_head();
    std::string_view chunk(data, size * n);
    // received never exceeds a set limit, so the subtraction cannot wrap. With a limit of 10 and 7
    // received, a chunk of 3 passes and one of 4 is refused whole, before the body sink sees it.
    if (t->limit && chunk.size() > t->limit - t->received) {
        t->too_large = true;
        return 0;
    }
    t->received += chunk.size();
    if (t->on_body && *t->on_body) {
        if (!(*t->on_body)(chunk)) {
            t->stopped = true;
            return 0;  // ends the transfer
        }
    } else {
        t->resp->body.append(chunk);
    }
    return size * n;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    auto want = lower(name);
    for (auto& [k, v] : headers)
        if (k == want) return v;
    return {};
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    std::uint64_t read_timeout = 30;
    std::size_t body_limit = 0;
    bool https_only = false;
    std::chrono::milliseconds overall{0};
    bool failed_in_body = false;
    ~Impl() {
        if (curl) curl_api().easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::uint64_t read_timeout_secs) : m(std::make_unique<Impl>()) {
    m->read_timeout = read_timeout_secs;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::set_body_limit(std::size_t bytes) { m->body_limit = bytes; }
void HttpClient::set_https_only(bool on) { m->https_only = on; }
void HttpClient::set_overall_timeout(std::chrono::milliseconds limit) { m->overall = limit; }
bool HttpClient::failed_in_body() const { return m->failed_in_body; }

Result<HttpResponse> HttpClient::send(const HttpRequest& req) { return send_streaming(req, nullptr, nullptr); }

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpHeadSink& on_head, const HttpBodySink& on_body) {
    m->failed_in_body = false;
    const std::string where = req.url.substr(0, req.url.find('?'));
    if (m->https_only && lower(std::string_view(req.url).substr(0, 8)) != "https://")
        return Error(where + ": refusing an address that is not https");
    const CurlApi& api = curl_api();
    if (!api.ok) return Error("http client unavailable: libcurl.so.4 could not be loaded");
    if (!m->curl) m->curl = api.easy_init();
    if (!m->curl) return Error("http client could not be created");
    CURL* c = m->curl;
    // Reset drops the options of the previous send, including pointers to its stack and request,
    // but keeps open connections for reuse.
    api.easy_reset(c);
    HttpResponse resp;
    Transfer t{&resp, &on_head, &on_body, m->body_limit};
    // Starts empty so that the error path can tell whether curl wrote a detailed text; if not,
    // easy_strerror supplies a general one.
    char errbuf[CURL_ERROR_SIZE] = {0};

    api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Less than 1 byte a second for this long ends the transfer. Zero would switch the check off,
    // so it becomes 1.
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m->read_timeout ? m->read_timeout : 1));
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    api.easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    const char* protocols = m->https_only ? "https" : "http,https";
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (m->overall.count() > 0) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m->overall.count()));
    api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api.easy_setopt(c, CURLOPT_USERAGENT, "kelvra-dunvik/1.0");
    if (const char* ca = std::getenv("KELVRA_DUNVIK_CA_FILE"); ca && *ca) {
        api.easy_setopt(c, CURLOPT_CAINFO, ca);
        // CAINFO replaces curl's default bundle, so the directory is set too, to keep the system
        // roots in use beside the extra CA.
        api.easy_setopt(c, CURLOPT_CAPATH, api.ca_path ? api.ca_path : "/etc/ssl/certs");
    } else if (api.ca_file) {
        api.easy_setopt(c, CURLOPT_CAINFO, api.ca_file);
        if (api.ca_path) api.easy_setopt(c, CURLOPT_CAPATH, api.ca_path);
    }
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);

    if (req.method == "GET") {
        api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // curl does not copy these bytes, so req.body must stay alive until easy_perform returns.
        // The explicit size lets a body contain null bytes.
        api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hdrs = nullptr;
    for (auto& [k, v] : req.headers) hdrs = api.slist_append(hdrs, (k + ": " + v).c_str());
    // A name with nothing after the colon removes the header, so curl does not wait for a 100
    // Continue before sending a larger body.
    hdrs = api.slist_append(hdrs, "Expect:");
    api.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = api.easy_perform(c);
    api.slist_free_all(hdrs);
    // A sink that answered false also shows up as CURLE_WRITE_ERROR, but counts as success and
    // returns the response so far. A body over the limit is an error whatever rc says.
    if (t.too_large || (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR))) {
        m->failed_in_body = t.head_sent;
        std::string text;
        if (t.too_large) text = "the reply body is larger than " + std::to_string(m->body_limit) + " bytes";
        else if (rc == CURLE_UNSUPPORTED_PROTOCOL && m->https_only) text = "refusing a redirect that is not https";
        else text = errbuf[0] ? errbuf : api.easy_strerror(rc);
        // Never echo credentials: curl's texts name hosts, not headers.
        return Error(where + ": " + text);
    }
    long code = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    // Does nothing if the head has already gone out; otherwise the head sink gets it here, before
    // a successful return.
    t.send_head();
    return resp;
}

HttpClient http_agent(std::uint64_t read_timeout_secs) { return HttpClient(read_timeout_secs); }

}  // namespace kd
