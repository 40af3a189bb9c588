// RelayState: remote participants and their Office bridges, plus the shared
// control-id counter of relayed Office commands (first value 1). The lock is
// taken before any bridge's own lock, never the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kd {

namespace relay {
class OfficeBridge;
}

class RelayState {
public:
    std::uint64_t next_control_id() { return m_control_ids->fetch_add(1); }
    std::shared_ptr<std::atomic<std::uint64_t>> control_ids() const { return m_control_ids; }

    std::mutex& lock() { return m_lock; }
    // Under lock().
    std::map<std::string, std::shared_ptr<relay::OfficeBridge>>& bridges() { return m_bridges; }

private:
    std::mutex m_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> m_control_ids = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::map<std::string, std::shared_ptr<relay::OfficeBridge>> m_bridges;
};

}  // namespace kd
