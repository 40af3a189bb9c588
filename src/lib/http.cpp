#include "lib/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kd {

namespace {

// libcurl is loaded on first use rather than linked: it drags some thirty
// libraries into every start, and the bridge answers a cached tool list without
// any network at all. The functions keep libcurl's own names as members.
struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    bool ok = false;
};

const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) return a;
        auto load = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
            return fn != nullptr;
        };
        a.ok = load(a.global_init, "curl_global_init") && load(a.easy_init, "curl_easy_init") &&
               load(a.easy_cleanup, "curl_easy_cleanup") && load(a.easy_reset, "curl_easy_reset") &&
               load(a.easy_setopt, "curl_easy_setopt") && load(a.easy_perform, "curl_easy_perform") &&
               load(a.easy_getinfo, "curl_easy_getinfo") && load(a.easy_strerror, "curl_easy_strerror") &&
               load(a.slist_append, "curl_slist_append") && load(a.slist_free_all, "curl_slist_free_all");
        if (a.ok) a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    return api;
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
        if (curl) curl_api().easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::uint64_t read_timeout_secs) : m(std::make_unique<Impl>()) {
    m->read_timeout = read_timeout_secs;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& req) { return send_streaming(req, nullptr, nullptr); }

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpHeadSink& on_head, const HttpBodySink& on_body) {
    const CurlApi& api = curl_api();
    if (!api.ok) return Error("http client unavailable: libcurl.so.4 could not be loaded");
    if (!m->curl) m->curl = api.easy_init();
    if (!m->curl) return Error("http client could not be created");
    CURL* c = m->curl;
    api.easy_reset(c);
    HttpResponse resp;
    Transfer t{&resp, &on_head, &on_body};
    char errbuf[CURL_ERROR_SIZE] = {0};

    api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m->read_timeout ? m->read_timeout : 1));
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    api.easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api.easy_setopt(c, CURLOPT_USERAGENT, "kelvra-dunvik/1.0");
    if (const char* ca = std::getenv("KELVRA_DUNVIK_CA_FILE"); ca && *ca) {
        api.easy_setopt(c, CURLOPT_CAINFO, ca);
        api.easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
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
        api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hdrs = nullptr;
    for (auto& [k, v] : req.headers) hdrs = api.slist_append(hdrs, (k + ": " + v).c_str());
    hdrs = api.slist_append(hdrs, "Expect:");
    api.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = api.easy_perform(c);
    api.slist_free_all(hdrs);
    if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
        std::string text = errbuf[0] ? errbuf : api.easy_strerror(rc);
        // Never echo credentials: curl's texts name hosts, not headers.
        return Error(std::string(req.url.substr(0, req.url.find('?'))) + ": " + text);
    }
    long code = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    t.send_head();
    return resp;
}

HttpClient http_agent(std::uint64_t read_timeout_secs) { return HttpClient(read_timeout_secs); }

}  // namespace kd
