// One running agent process as the handshake and the session actor share it:
// the child behind a lock, a watcher that tells when it has exited, and its
// standard error drained all the time into a bounded buffer, so a chatty agent
// never blocks on a full pipe. Dropping the last share does not kill the
// process; `kill` ends its whole group, and only while it is our unreaped child,
// as `kill_all_agent_processes` does for every one at the program's exit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/runtime.h"

namespace kd {

class AgentProcess {
public:
    // Takes the child (its standard error pipe included, if piped).
    static std::shared_ptr<AgentProcess> adopt(Child child);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    int pid() const { return m_pid; }
    // Looks without waiting; true once exited (or when looking fails).
    bool has_exited();
    // Fires (the sender is dropped) once the process has exited. One taker.
    OneshotReceiver<bool> take_exit_signal();
    // The process tree and the group, while the child is still ours.
    void kill();

    // What the agent wrote to standard error, read once per process: waits until
    // the stream ends or stays silent for 100 ms, then gives the last 4096 bytes
    // decoded with replacement characters and trimmed; none when empty.
    std::optional<std::string> take_stderr_detail();

    struct Shared;

private:
    AgentProcess() = default;
    std::shared_ptr<Shared> m;
    int m_pid = -1;
};

using AgentProcessPtr = std::shared_ptr<AgentProcess>;

// The program's exit: ends every agent process still running (its tree and
// its group), also those no session holds yet; one adopted afterwards is
// ended at once.
void kill_all_agent_processes();

}  // namespace kd
