#include "acp/agent_process.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"

namespace kd {

namespace {
constexpr std::size_t k_stderr_keep = 64 * 1024;  // older bytes are dropped
constexpr std::size_t k_stderr_detail = 4096;
constexpr auto k_stderr_quiet = std::chrono::milliseconds(100);
// How often the exit is looked for where the system cannot wake us for it.
constexpr auto k_exit_poll = std::chrono::milliseconds(10);
}  // namespace

struct AgentProcess::Shared {
    std::mutex child_lock;
    Child child;
    bool exited = false;

    std::mutex err_lock;
    std::condition_variable err_cv;
    std::string err_tail;
    bool err_eof = false;
    bool err_taken = false;
    Clock::time_point err_last = Clock::now();

    std::mutex exit_lock;
    std::optional<OneshotSender<bool>> exit_tx;
    std::optional<OneshotReceiver<bool>> exit_rx;
};

namespace {

// Every agent process that may still run, so that the program's exit can end
// them all, those still in their handshake included. Entries of ended ones
// are pruned as new ones come.
struct LiveAgents {
    std::mutex m;
    std::vector<std::weak_ptr<AgentProcess::Shared>> all;
    bool exiting = false;
};

LiveAgents& live_agents() {
    static auto* l = new LiveAgents();  // never destroyed: threads may outlive main
    return *l;
}

void kill_shared(AgentProcess::Shared& s);

}  // namespace

std::shared_ptr<AgentProcess> AgentProcess::adopt(Child child) {
    std::shared_ptr<AgentProcess> p(new AgentProcess());
    p->m = std::make_shared<Shared>();
    p->m_pid = child.pid();
    int err_fd = child.take_stderr();
    p->m->child = std::move(child);
    auto [tx, rx] = oneshot<bool>();
    p->m->exit_tx.emplace(std::move(tx));
    p->m->exit_rx.emplace(std::move(rx));

    auto shared = p->m;
    if (err_fd >= 0) {
        std::thread([shared, err_fd] {
            char buf[4096];
            for (;;) {
                auto n = pipe_read(err_fd, buf, sizeof buf);
                std::lock_guard l(shared->err_lock);
                if (!n || *n == 0) {
                    shared->err_eof = true;
                    shared->err_cv.notify_all();
                    break;
                }
                shared->err_tail.append(buf, *n);
                if (shared->err_tail.size() > k_stderr_keep)
                    shared->err_tail.erase(0, shared->err_tail.size() - k_stderr_keep);
                shared->err_last = Clock::now();
                shared->err_cv.notify_all();
            }
            pipe_close(err_fd);
        }).detach();
    } else {
        shared->err_eof = true;
    }
    bool exiting = false;
    {
        auto& live = live_agents();
        std::lock_guard l(live.m);
        std::erase_if(live.all, [](const auto& w) { return w.expired(); });
        live.all.push_back(shared);
        exiting = live.exiting;
    }
    if (exiting) kill_shared(*shared);  // started while the program ends
    // The reaping stays under the same lock as the kill, so a kill can never
    // reach a pid that has been reaped and reused; the wait for the exit
    // itself holds nothing (and wakes nothing until the agent ends).
    std::thread([shared, watch = shared->child.watch_exit()]() mutable {
        for (;;) {
            {
                std::lock_guard l(shared->child_lock);
                auto st = shared->child.try_wait();
                if (!st || st->has_value()) {
                    shared->exited = true;
                    break;
                }
            }
            watch.wait(k_exit_poll);
        }
        std::lock_guard l(shared->exit_lock);
        shared->exit_tx.reset();  // dropping the sender wakes the receiver
    }).detach();
    return p;
}

AgentProcess::~AgentProcess() = default;

bool AgentProcess::has_exited() {
    std::lock_guard l(m->child_lock);
    if (m->exited) return true;
    auto st = m->child.try_wait();
    if (!st || st->has_value()) m->exited = true;
    return m->exited;
}

OneshotReceiver<bool> AgentProcess::take_exit_signal() {
    std::lock_guard l(m->exit_lock);
    if (!m->exit_rx) {
        auto [tx, rx] = oneshot<bool>();
        return std::move(rx);  // already taken: a receiver that has ended
    }
    auto rx = std::move(*m->exit_rx);
    m->exit_rx.reset();
    return rx;
}

namespace {

void kill_shared(AgentProcess::Shared& s) {
    std::lock_guard l(s.child_lock);
    if (s.exited || s.child.reaped()) return;
    kill_process_tree(static_cast<std::uint32_t>(s.child.pid()));
    s.child.kill_group();
}

}  // namespace

void AgentProcess::kill() { kill_shared(*m); }

void kill_all_agent_processes() {
    std::vector<std::shared_ptr<AgentProcess::Shared>> all;
    {
        auto& live = live_agents();
        std::lock_guard l(live.m);
        live.exiting = true;
        for (auto& w : live.all)
            if (auto s = w.lock()) all.push_back(std::move(s));
        live.all.clear();
    }
    for (auto& s : all) kill_shared(*s);
}

std::optional<std::string> AgentProcess::take_stderr_detail() {
    std::string bytes;
    {
        std::unique_lock l(m->err_lock);
        if (m->err_taken) return std::nullopt;
        m->err_taken = true;
        auto hard_deadline = Clock::now() + std::chrono::seconds(1);
        while (!m->err_eof) {
            auto quiet_until = m->err_last + k_stderr_quiet;
            auto now = Clock::now();
            if (now >= quiet_until || now >= hard_deadline) break;
            m->err_cv.wait_until(l, std::min(quiet_until, hard_deadline));
        }
        std::size_t n = std::min(m->err_tail.size(), k_stderr_detail);
        bytes = m->err_tail.substr(m->err_tail.size() - n);
    }
    std::string text = trim(lossy_utf8(bytes));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace kd
