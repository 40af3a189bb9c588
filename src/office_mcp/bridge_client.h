// The Office MCP server's end of the Office bridge: one loopback connection to
// the desktop application, newline-delimited JSON (hello, hello_ok, call,
// result). The request thread hands each command over with `send`, which
// never blocks: the call gets its id and its place in the writer's queue
// there and then (or, before the hello_ok, in the queue of calls that wait for
// it), so commands reach the desktop in the order they were sent. The wait
// for the result runs wherever the returned outcome is called. One writer
// thread alone writes the connection; one reader thread alone reads it and
// hands each result to its waiting call. When the connection ends, every
// waiting call gets a failure and the `on_closed` callback runs on the reader
// thread (the mode exits from there).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kd::office_mcp {

using json = nlohmann::ordered_json;

// An optional "+" then decimal digits only, 1..65535.
std::optional<std::uint16_t> parse_bridge_port(std::string_view text);
// {"commandId","ok":false,"error":{"code","message"}}
json bridge_failure(const std::string& command_id, std::string_view code, std::string_view message);

// How long a call waits for the hello_ok and then for its result.
struct BridgeWaits {
    std::chrono::milliseconds ready{35000};
    std::chrono::milliseconds reply{35000};
};

class BridgeClient {
public:
    using OnClosed = std::function<void()>;
    using Waits = BridgeWaits;

    // From OFFICE_BRIDGE_PORT and OFFICE_BRIDGE_TOKEN; none when they are
    // missing or invalid or the connection is refused.
    static std::shared_ptr<BridgeClient> connect_from_env(OnClosed on_closed);
    static std::shared_ptr<BridgeClient> connect(std::uint16_t port, const std::string& token, OnClosed on_closed,
                                                 Waits waits = BridgeWaits());
    ~BridgeClient();

    // The wait for one command's outcome: the desktop's result, or a local
    // failure record once a wait of BridgeWaits has run out.
    using Outcome = std::function<json()>;

    // Hands the command to the bridge without blocking; call the outcome (on
    // any one thread, once) to wait for its result.
    Outcome send(const json& command);
    // send, then the wait.
    json call(const json& command) { return send(command)(); }

    struct Impl;

private:
    explicit BridgeClient(std::shared_ptr<Impl> impl) : m(std::move(impl)) {}
    std::shared_ptr<Impl> m;
};

}  // namespace kd::office_mcp
