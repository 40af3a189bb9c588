// The blocking HTTP client every caller of the system uses (`http_agent`):
// a 15-second connect time-out and a caller-chosen read time-out (no data for
// that many seconds ends the transfer), no overall time-out unless one is set.
// Redirects are followed (at most 5, http and https only, https only when the
// client is told so); an Authorization header is never sent on to another
// host. A status of 400 or above is not an error here: the response comes back
// with its body for the caller to judge.
//
// A body limit ends the transfer the moment the body passes it (a declared
// length over the limit is refused before any of the body is read), so a cap
// never costs more than the cap in memory or time.
//
// TLS uses the system roots; the setting KELVRA_DUNVIK_CA_FILE (a PEM file) adds
// a CA, which is how tests trust their throw-away one. Verification is never off.
// A client is cheap; build one per request sequence. Not shared across threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names in lower case
    std::string body;
    // First header of that (lower-case) name, or empty.
    std::string header(std::string_view name) const;
};

// Called with each piece of the body as it arrives; answer false to stop.
using HttpBodySink = std::function<bool(std::string_view)>;
// Called once the final status and headers are in, before any of the body
// (also when the body later fails), so a caller sees the head of a reply
// whose body times out or is too large.
using HttpHeadSink = std::function<void(const HttpResponse&)>;

class HttpClient {
public:
    explicit HttpClient(std::uint64_t read_timeout_secs);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Bodies longer than `bytes` end the transfer with an error; 0 = none.
    void set_body_limit(std::size_t bytes);
    // Refuses an http:// address and any redirect that is not https
    // (for code and manifests that are downloaded to be run).
    void set_https_only(bool on);
    // A limit on the whole exchange, connecting and the whole body included.
    void set_overall_timeout(std::chrono::milliseconds limit);

    // Transport failures (connect, TLS, time-outs, the body limit) are the
    // error; the text is the client's description. The body is collected whole.
    Result<HttpResponse> send(const HttpRequest& req);
    // The body goes to `on_body` as it streams instead of into the response.
    Result<HttpResponse> send_streaming(const HttpRequest& req, const HttpHeadSink& on_head, const HttpBodySink& on_body);
    // Whether the last failed send had received the reply's head: the failure
    // happened while reading the body (its time-out or the body limit).
    bool failed_in_body() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

HttpClient http_agent(std::uint64_t read_timeout_secs);

}  // namespace kd
