// RelayState: remote participants and their Office bridges, plus the shared
// control-id counter of relayed Office commands (first value 1). The lock is
// taken before any bridge's own lock, never the other way. Nothing here
// outlives the process: the program's exit ends every bridge and forward.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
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
class ReverseForward;
}  // namespace relay
namespace office_mcp {
enum class OfficeSurface;
}

// A participant's tool mode, in wire order: "read-only", "approve", "trust-all".
enum class ToolMode { read_only, approve, trust_all };

// A participant as one room knows it: relay ids are the relay's per room, so
// two rooms (workspaces) may reuse one.
struct ParticipantKey {
    std::string workspace;  // the front end's workspace key (target identity and path)
    std::string client_id;
    auto operator<=>(const ParticipantKey&) const = default;
};

// One participant as the native side knows it, from its join to its leave.
struct RemoteClient {
    std::string client_id;
    // The workspace folder given at join, on `target` (the host's workspace
    // target: uploads, folder trees and the Office bridge go there, SSH included).
    std::string workspace_path;
    Target target;
    std::chrono::system_clock::time_point joined_at;
    // The highest mode the host granted this participant; none named means
    // the least (read-only). A re-join keeps it.
    std::optional<ToolMode> grant;
    // Always within the participant's rights (see relay::rights_of).
    ToolMode mode = ToolMode::read_only;
    std::optional<office_mcp::OfficeSurface> office_surface;
};

// What the host set for one workspace's room.
struct RelayRoom {
    bool allow_remote_edits = false;
};

class RelayState {
public:
    std::uint64_t next_control_id() { return m_control_ids->fetch_add(1); }
    std::shared_ptr<std::atomic<std::uint64_t>> control_ids() const { return m_control_ids; }

    std::mutex& lock() { return m_lock; }
    // Under lock().
    std::map<ParticipantKey, std::shared_ptr<relay::OfficeBridge>>& bridges() { return m_bridges; }
    // The reverse forwards of SSH bridges, beside their bridges.
    std::map<ParticipantKey, std::shared_ptr<relay::ReverseForward>>& forwards() { return m_forwards; }
    std::map<ParticipantKey, RemoteClient>& clients() { return m_clients; }
    std::map<std::string, RelayRoom>& rooms() { return m_rooms; }

private:
    std::mutex m_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> m_control_ids = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::map<ParticipantKey, std::shared_ptr<relay::OfficeBridge>> m_bridges;
    std::map<ParticipantKey, std::shared_ptr<relay::ReverseForward>> m_forwards;
    std::map<ParticipantKey, RemoteClient> m_clients;
    std::map<std::string, RelayRoom> m_rooms;
};

}  // namespace kd
