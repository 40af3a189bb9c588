// The "office-mcp" mode's entry.
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/entry.h"
#include "office_mcp/bridge_client.h"
#include "office_mcp/office_mcp.h"
#include "platform/process.h"
#include "platform/self.h"

namespace kd {

namespace {

// Held across the whole write and flush of a reply, because replies come from the reading thread
// and from detached call threads and must not mix within a line.
std::mutex stdout_lock;

// The compact dump escapes line breaks inside strings, so the newline added here is the only one
// and marks the end of the message. The replace handler substitutes invalid UTF-8, where the
// default handler would throw.
void write_stdout_line(const office_mcp::json& value) {
    std::string line = value.dump(-1, ' ', false, office_mcp::json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard l(stdout_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Taking the lock lets a reply that is being written finish first. The flush is explicit because
// _Exit need not flush stdio buffers.
[[noreturn]] void leave() {
    {
        std::lock_guard l(stdout_lock);
        std::fflush(stdout);
    }
    // Detached threads may still run; skip static destructors.
    std::_Exit(0);
}

void trim(std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    s = s.substr(b, e - b);
}

}  // namespace

void office_mcp_main() {
    auto args = current_args();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-V" || args[i] == "--version") {
            std::fputs("office-mcp ", stdout);
            std::fwrite(office_mcp::version.data(), 1, office_mcp::version.size(), stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            std::exit(0);
        }
    }
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    auto surface = office_mcp::surface_from_env();

    // Static so that the captureless lambda below can reach it. While it is still null there are
    // no calls to wait for, and on_closed leaves at once.
    static office_mcp::Server* server_ptr = nullptr;
    // When the bridge closes, the failed calls' replies are written before
    // the process ends (bounded, so a stuck output cannot keep it alive).
    auto on_closed = [] {
        if (server_ptr) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (server_ptr->calls_running() > 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        leave();
    };
    auto bridge = office_mcp::BridgeClient::connect_from_env(on_closed);
    office_mcp::Server::BridgeCall call;
    // Without a bridge, call stays empty; the server still lists its tools and answers each valid
    // tool call with an office_unavailable error.
    if (bridge) call = [bridge](const office_mcp::json& command) { return bridge->send(command); };
    static office_mcp::Server server(surface, call, write_stdout_line);
    server_ptr = &server;

    char* buf = nullptr;
    std::size_t cap = 0;
    for (;;) {
        ssize_t n = ::getline(&buf, &cap, stdin);
        if (n < 0) break;
        std::string line(buf, static_cast<std::size_t>(n));
        // Invalid UTF-8 ends the loop just as end of input does: running calls still get their
        // replies, then the process exits with 0.
        if (!is_valid_utf8(line)) break;
        trim(line);
        if (line.empty()) continue;
        server.handle_line(line);
    }
    // Input ended: let running calls reply (each is bounded by the bridge's waits).
    server.wait_idle();
    leave();
}

}  // namespace kd
