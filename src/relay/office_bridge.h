// The desktop's side of the Office bridge: a loopback listener per remote
// participant with an Office surface. An Office MCP server connects, says
// hello with the bridge token, then sends calls; each call becomes a pending
// command with a fresh control id and is announced through the emitter as
// relay://office_command. The answer goes back on the connection that carried
// the call.
//
// Threads: one accept thread per bridge and one thread per connection; they
// take only the pending-command lock and never emit while holding it. Any
// thread may call take_pending and shutdown. After shutdown every connection
// the bridge accepted is closed and nothing more is emitted.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

class TcpStream;

namespace relay {

using OfficeCommandEmitter =
    std::function<void(const std::string& control_id, const std::string& client_id, std::string_view surface,
                       const nlohmann::ordered_json& command)>;

inline constexpr std::size_t bridge_pending_cap = 8u * 1024 * 1024;

struct BridgeLimits {
    // The Office MCP server says hello as soon as it connects.
    std::chrono::milliseconds hello_deadline{2000};
    std::size_t max_unauthenticated = 8;
    std::chrono::milliseconds write_timeout{10000};
};

// One accepted connection; writes are serialised and time out.
class BridgeConnection;

struct PendingOfficeCommand {
    std::string id;
    std::shared_ptr<BridgeConnection> connection;
};

// Writes {"type":"result","id":id,"result":result} on the command's connection.
// Blocking (bounded by the write time-out): call it off the main loop.
void answer_pending(const PendingOfficeCommand& pending, const nlohmann::ordered_json& result);

// 24 random bytes as 48 lower-case hex digits; ends the process when the
// system's random source fails.
std::string make_bridge_token();
// Equal length and equal bytes, in time independent of where they differ.
bool tokens_equal(std::string_view given, std::string_view expected);

class OfficeBridge {
public:
    static Result<std::shared_ptr<OfficeBridge>> start(std::string client_id, std::string surface, std::string token,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> control_ids,
                                                       OfficeCommandEmitter emit, BridgeLimits limits = BridgeLimits());
    ~OfficeBridge();

    std::uint16_t port() const;
    const std::string& token() const;
    const std::string& client_id() const;
    const std::string& surface() const;

    std::optional<PendingOfficeCommand> take_pending(const std::string& control_id);
    // Stops accepting, closes every connection and drops the pending commands.
    void shutdown();

    struct Impl;

private:
    explicit OfficeBridge(std::shared_ptr<Impl> impl) : m(std::move(impl)) {}
    std::shared_ptr<Impl> m;
};

}  // namespace relay
}  // namespace kd
