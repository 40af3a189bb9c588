// RelayState: remote participants and their Office bridges, plus the shared
// control-id counter of relayed Office commands (first value 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kd {

class RelayState {
public:
    std::uint64_t next_control_id() { return m_control_ids.fetch_add(1); }

private:
    std::mutex m_lock;
    std::atomic<std::uint64_t> m_control_ids{1};
};

}  // namespace kd
