// TerminalState: open terminals by number. At exit every terminal's session
// is ended (see the exit handler). The terminal commands fill the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace kd {

// The terminal's shell and its reader and writer threads (src/pty); its
// session is ended and its threads joined when the last holder lets go. Held
// through shared_ptr so that this header needs no definition of it.
class TerminalIo;

struct Terminal {
    int control_fd = -1;  // the pseudo-terminal's control end
    std::shared_ptr<TerminalIo> io;
};

// Ends every process of the terminal's session, joins its threads, reaps its
// shell and closes the pseudo-terminal.
void end_terminal(Terminal& t);

class TerminalState {
public:
    std::uint64_t next_id() {
        std::lock_guard l(m_number_lock);
        return ++m_counter;
    }
    void insert(std::uint64_t id, std::unique_ptr<Terminal> t) {
        std::lock_guard l(m_lock);
        m_terminals[id] = std::move(t);
    }
    std::unique_ptr<Terminal> take(std::uint64_t id) {
        std::lock_guard l(m_lock);
        auto it = m_terminals.find(id);
        if (it == m_terminals.end()) return nullptr;
        auto t = std::move(it->second);
        m_terminals.erase(it);
        return t;
    }
    // Runs `fn` on the terminal under the table lock; false when there is none.
    template <typename F>
    bool with(std::uint64_t id, F&& fn) {
        std::lock_guard l(m_lock);
        auto it = m_terminals.find(id);
        if (it == m_terminals.end() || !it->second) return false;
        fn(*it->second);
        return true;
    }
    // Empties the table, handing every terminal to the caller in table order.
    std::vector<std::unique_ptr<Terminal>> take_all() {
        std::lock_guard l(m_lock);
        std::vector<std::unique_ptr<Terminal>> out;
        for (auto& [id, t] : m_terminals) out.push_back(std::move(t));
        m_terminals.clear();
        return out;
    }
    std::size_t size() const {
        std::lock_guard l(m_lock);
        return m_terminals.size();
    }

private:
    std::mutex m_number_lock;
    std::uint64_t m_counter = 0;
    mutable std::mutex m_lock;
    std::map<std::uint64_t, std::unique_ptr<Terminal>> m_terminals;
};

}  // namespace kd
