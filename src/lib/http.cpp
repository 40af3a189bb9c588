#include "lib/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kd {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

struct Transfer {
    HttpResponse* resp;
    const HttpHeadSink* on_head;
    const HttpBodySink* on_body;
    bool head_sent = false;
    bool stopped = false;

    void send_head() {
        if (head_sent) return;
        head_sent = true;
        if (on_head && *on_head) (*on_head)(*resp);
    }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or 100-continue) starts over.
        t->resp->headers.clear();
        auto sp = line.find(' ');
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
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::uint64_t read_timeout_secs) : m(std::make_unique<Impl>()) {
    global_init();
    m->curl = curl_easy_init();
    m->read_timeout = read_timeout_secs;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& req) { return send_streaming(req, nullptr, nullptr); }

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpHeadSink& on_head, const HttpBodySink& on_body) {
    if (!m->curl) return Error("http client could not be created");
    CURL* c = m->curl;
    curl_easy_reset(c);
    HttpResponse resp;
    Transfer t{&resp, &on_head, &on_body};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m->read_timeout ? m->read_timeout : 1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvra-dunvik/1.0");
    if (const char* ca = std::getenv("KELVRA_DUNVIK_CA_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
        curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hdrs = nullptr;
    for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(hdrs);
    if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Never echo credentials: curl's texts name hosts, not headers.
        return Error(std::string(req.url.substr(0, req.url.find('?'))) + ": " + text);
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    t.send_head();
    return resp;
}

HttpClient http_agent(std::uint64_t read_timeout_secs) { return HttpClient(read_timeout_secs); }

}  // namespace kd
