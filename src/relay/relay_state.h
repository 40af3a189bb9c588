// RelayState: remote participants and their Office bridges, plus the shared
// control-id counter of relayed Office commands (first value 1). The lock is
// taken before any bridge's own lock, never the other way. Nothing here
// outlives the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/remote.h"

namespace kd {

namespace relay {
class OfficeBridge;
}
namespace office_mcp {
enum class OfficeSurface;
}

// A participant's tool mode, in wire order: "read-only", "approve", "trust-all".
enum class ToolMode { read_only, approve, trust_all };

// One participant as the native side knows it, from its join to its leave.
struct RemoteClient {
    std::string client_id;
    // The workspace folder given at join, on `target` (the host's workspace
    // target: uploads and folder trees go there, SSH included).
    std::string workspace_path;
    Target target;
    std::chrono::system_clock::time_point joined_at;
    // The host's remote-edits switch at the join; only the next join changes it.
    bool allow_remote_edits = false;
    // The highest mode the host granted this participant, once it named one
    // (relay_set_client_grant); from then on it also decides uploads.
    std::optional<ToolMode> grant;
    ToolMode mode = ToolMode::read_only;
    std::optional<office_mcp::OfficeSurface> office_surface;
};

class RelayState {
public:
    std::uint64_t next_control_id() { return m_control_ids->fetch_add(1); }
    std::shared_ptr<std::atomic<std::uint64_t>> control_ids() const { return m_control_ids; }

    std::mutex& lock() { return m_lock; }
    // Under lock().
    std::map<std::string, std::shared_ptr<relay::OfficeBridge>>& bridges() { return m_bridges; }
    std::map<std::string, RemoteClient>& clients() { return m_clients; }

private:
    std::mutex m_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> m_control_ids = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::map<std::string, std::shared_ptr<relay::OfficeBridge>> m_bridges;
    std::map<std::string, RemoteClient> m_clients;
};

}  // namespace kd
