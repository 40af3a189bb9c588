// A small HTTP/1.1 server on a loopback address for tests: one connection at a
// time, `answer` gets the request head (through the blank line) and returns the
// raw response. Every request head is kept for assertions.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kd::test {

class HttpServer {
public:
    using Answer = std::function<std::string(const std::string& head)>;
    explicit HttpServer(Answer answer, const char* addr = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;

    std::string base() const { return "http://" + m_addr + ":" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return base() + path; }
    int port() const { return m_port; }
    std::vector<std::string> requests() const;

private:
    Answer m_answer;
    std::string m_addr;
    int m_fd = -1;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::jthread m_thread;
};

// "HTTP/1.1 {status} X" with the body, its length and Connection: close.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace kd::test
