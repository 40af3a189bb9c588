// The Office MCP server's end of the Office bridge: one loopback connection to
// the desktop application, newline-delimited JSON (hello, hello_ok, call,
// result). Request threads call `call`; one reader thread alone reads the
// connection and hands each result to its waiting call. When the connection
// ends, every waiting call gets a "control connection closed" failure and the
// `on_closed` callback runs on the reader thread (the mode exits from there).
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

    // The desktop's result for the command, or a local failure record.
    json call(const json& command);

    struct Impl;

private:
    explicit BridgeClient(std::shared_ptr<Impl> impl) : m(std::move(impl)) {}
    std::shared_ptr<Impl> m;
};

}  // namespace kd::office_mcp
