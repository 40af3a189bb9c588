// Office bridges on SSH workspaces. The agent on the host starts the office-mcp
// helper, installed in ~/.local/bin of the host from this build's prebuilt
// copies, and reaches the desktop's bridge listener through a reverse forward
// whose remote port the host allocates (ssh -R 0:...). An ssh of its own keeps
// that forward open for as long as the bridge lives. Everything here blocks
// (remote commands, the forward's set-up): call it off the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd::relay {

// The helper's path on the host, after making sure it is this build's copy
// (found current once per host and run; a failure is tried again next time).
Result<std::string> office_helper_on(const Target& target);
// Forgets the hosts whose helper was found current (tests).
void forget_office_helpers();

class ReverseForward {
public:
    // Opens the forward from a port the host allocates on its loopback
    // interface to 127.0.0.1:local_port here.
    static Result<std::unique_ptr<ReverseForward>> open(const Target& target, std::uint16_t local_port);
    ~ReverseForward();
    ReverseForward(const ReverseForward&) = delete;
    ReverseForward& operator=(const ReverseForward&) = delete;

    std::uint16_t remote_port() const { return m_remote_port; }

    struct Impl;

private:
    explicit ReverseForward(std::unique_ptr<Impl> impl, std::uint16_t remote_port);
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_remote_port;
};

}  // namespace kd::relay
