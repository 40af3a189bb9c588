/*
 * Keeps three tables, each behind its own lock: model preferences by directory, agent handles by
 * directory and session id, and warm slots by directory. A warm session is an ordinary registry
 * entry whose id is also parked in its directory's slot; claiming it clears the slot and leaves
 * the handle registered. Changing a preference discards that directory's warm session. Methods
 * that need two tables release the first lock before taking the second, so an entry can change in
 * between.
 */
#include "acp/agent_state.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "acp/agent_process.h"
#include "acp/notify.h"
#include "lib/app.h"

namespace kd {

// Readers split the key at the first separator, so the directory must not contain '\x1f'; a
// session id that did would still come back whole.
std::string registry_key(std::string_view cwd, std::string_view session_id) {
    std::string k(cwd);
    k.push_back('\x1f');
    k += session_id;
    return k;
}

std::string no_live_agent_error() { return "no live agent for this session \u2014 start or resume it first"; }

AgentState::AgentState(ModelPrefs prefs) : m_prefs(std::move(prefs)) {}

// None means either no entry or an entry stored without a model; callers can't tell which.
std::optional<std::string> AgentState::model_pref_for(const std::string& cwd) const {
    auto g = m_prefs.lock();
    auto it = g->find(cwd);
    return it == g->end() ? std::nullopt : it->second;
}

ModelPrefs AgentState::model_prefs() const { return *m_prefs.lock(); }

Result<void> AgentState::set_model_pref(const std::string& cwd, const std::optional<std::string>& model_id) {
    {
        auto g = m_prefs.lock();
        auto it = g->find(cwd);
        // Copied before the assignment overwrites it. Since a missing entry compares equal to
        // none, setting none for a new directory adds it in memory but writes no file and keeps
        // the warm session.
        std::optional<std::string> previous = it == g->end() ? std::nullopt : it->second;
        (*g)[cwd] = model_id;
        if (previous == model_id) return {};
        if (auto path = model_prefs_path()) {
            Json doc = Json::object();
            for (auto& [k, v] : *g) doc[k] = v ? Json(*v) : Json(nullptr);
            (void)create_dirs(parent_path(*path));
            // Written whole through a temporary file, so a crash mid-write never
            // leaves a torn file that start-up would read as no preferences.
            (void)write_file_atomic(*path, doc.dump(-1, ' ', false, Json::error_handler_t::replace), 0644,
                                    Durability::plain);
        }
    }
    discard_warm(cwd);
    return {};
}

std::optional<AgentHandle> AgentState::find_agent(std::string_view cwd, std::string_view session_id) const {
    auto g = m_agents.lock();
    auto it = g->find(registry_key(cwd, session_id));
    if (it == g->end()) return std::nullopt;
    return it->second;
}

// A handle already under the same key is replaced without being sent a stop.
void AgentState::register_agent(AgentHandle handle) {
    std::optional<AgentHandle> old;  // released after the lock
    auto key = registry_key(handle.cwd, handle.session_id);
    auto g = m_agents.lock();
    auto it = g->find(key);
    if (it != g->end()) {
        old = std::move(it->second);
        it->second = std::move(handle);
    } else {
        g->emplace(std::move(key), std::move(handle));
    }
}

std::optional<AgentHandle> AgentState::remove_agent(std::string_view cwd, std::string_view session_id) {
    auto g = m_agents.lock();
    auto it = g->find(registry_key(cwd, session_id));
    if (it == g->end()) return std::nullopt;
    AgentHandle h = std::move(it->second);
    g->erase(it);
    return h;
}

// The callback runs under the warm lock, so it must be short and must not call claim or discard,
// which take that lock too.
void AgentState::with_warm_slots(const std::function<void(std::map<std::string, WarmSlot>&)>& fn) {
    auto g = m_warm.lock();
    fn(*g);
}

std::optional<std::string> AgentState::claim_warm_session(const std::string& cwd) {
    std::optional<std::string> id;
    {
        auto g = m_warm.lock();
        auto it = g->find(cwd);
        if (it == g->end() || !it->second.session_id) return std::nullopt;
        // Taking the id out under the lock means two concurrent claims can't both get the same
        // session.
        id = std::exchange(it->second.session_id, std::nullopt);
        it->second.generation += 1;
    }
    auto g = m_agents.lock();
    auto it = g->find(registry_key(cwd, *id));
    if (it != g->end() && it->second.live()) return id;
    // The parked agent ended before it was claimed: its entry goes, and the caller gets none.
    if (it != g->end()) g->erase(it);
    return std::nullopt;
}

void AgentState::discard_warm(const std::string& cwd) {
    std::optional<std::string> id;
    {
        auto g = m_warm.lock();
        auto it = g->find(cwd);
        if (it == g->end()) return;
        // Raised even when nothing is parked, so a pre-start still under way is outdated as well.
        it->second.generation += 1;
        id = std::exchange(it->second.session_id, std::nullopt);
    }
    if (!id) return;
    auto h = remove_agent(cwd, *id);
    if (h) (void)h->tx.send_for(StopCommand{}, Duration::zero());  // offered, never awaited
}

void AgentState::discard_all_warm() {
    // The keys are copied first because discard_warm takes the warm lock itself.
    std::vector<std::string> keys;
    {
        auto g = m_warm.lock();
        for (auto& [k, v] : *g) keys.push_back(k);
    }
    for (auto& k : keys) discard_warm(k);
}

void AgentState::stop_all_agents(AppHandle& app) {
    {
        auto g = m_warm.lock();
        for (auto& [k, slot] : *g) {
            slot.generation += 1;
            slot.session_id.reset();
            slot.spawning = false;
        }
    }
    struct Entry {
        std::string cwd, session_id;
        AgentHandle handle;
    };
    // Handles are copied out so that the sends and status events run without the registry lock.
    std::vector<Entry> entries;
    {
        auto g = m_agents.lock();
        for (auto& [key, h] : *g) {
            auto sep = key.find('\x1f');
            if (sep == std::string::npos) continue;
            entries.push_back({key.substr(0, sep), key.substr(sep + 1), h});
        }
    }
    for (auto& e : entries) {
        (void)e.handle.tx.send(StopCommand{});
        emit_agent_status(app, e.cwd, e.session_id, "stopped");
    }
    entries.clear();
    m_agents.lock()->clear();
    emit_active_agents(*this, app);
}

void AgentState::end_all_at_exit() {
    {
        auto g = m_warm.lock();
        for (auto& [k, slot] : *g) {
            slot.generation += 1;  // a pre-start under way parks nothing
            slot.session_id.reset();
        }
    }
    std::map<std::string, AgentHandle> agents;
    // The lock lasts for this statement only; the handles are then used and released outside it.
    agents.swap(*m_agents.lock());
    for (auto& [key, h] : agents) (void)h.tx.send_for(StopCommand{}, Duration::zero());
    // Comes after the stop offers, which don't wait, and also ends processes that never reached
    // the registry.
    kill_all_agent_processes();
}

// Counts live agents that aren't parked. With two live in /a, one of them parked, and one in /b,
// the total is 2 and each directory has 1.
ActiveAgents AgentState::active_agents_snapshot() const {
    std::set<std::string> warm_ids;
    {
        auto g = m_warm.lock();
        for (auto& [k, slot] : *g)
            if (slot.session_id) warm_ids.insert(*slot.session_id);
    }
    ActiveAgents out;
    auto g = m_agents.lock();
    for (auto& [key, h] : *g) {
        if (!h.live()) continue;
        auto sep = key.find('\x1f');
        if (sep == std::string::npos) continue;
        if (warm_ids.count(key.substr(sep + 1))) continue;
        out.total += 1;
        out.by_cwd[key.substr(0, sep)] += 1;
    }
    return out;
}

void stop_all_agents(AgentState& state, AppHandle& app) { state.stop_all_agents(app); }

Json active_agents_json(const ActiveAgents& a) {
    Json by = Json::object();
    for (auto& [k, n] : a.by_cwd) by[k] = n;
    Json out = Json::object();
    out["total"] = a.total;
    out["byCwd"] = std::move(by);
    return out;
}

void emit_active_agents(AgentState& state, AppHandle& app) {
    app.emit_event("agent://active_agents", active_agents_json(state.active_agents_snapshot()));
}

}  // namespace kd
