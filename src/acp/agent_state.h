// AgentState: the live agent sessions by registry key (workspace folder, U+001F,
// session id), the pre-started (warm) agent of each folder, and the model
// preference of each folder, which survives restarts in model-prefs.json.
// One lock per map; no operation holds two, none holds one across a wait.
// Created once at start-up with the preferences read from disk; callable from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "acp/session_command.h"
#include "platform/json_util.h"
#include "platform/locked.h"
#include "platform/paths.h"

namespace kd {

class AppHandle;

// model-prefs.json in the roaming application-data folder (~/.config here).
inline std::optional<std::string> model_prefs_path() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    return *dir + "/kelvra-dunvik/model-prefs.json";
}

using ModelPrefs = std::map<std::string, std::optional<std::string>>;

std::string registry_key(std::string_view cwd, std::string_view session_id);
// "no live agent for this session — start or resume it first"
std::string no_live_agent_error();

struct AgentHandle {
    std::string cwd;
    std::string session_id;
    std::optional<std::string> ssh_host;
    Sender<SessionCommand> tx;
    // Live while the actor still holds the receiving end.
    bool live() const { return !tx.is_closed(); }
};

struct WarmSlot {
    std::optional<std::string> session_id;
    std::uint64_t generation = 0;
    bool spawning = false;
};

struct ActiveAgents {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> by_cwd;
};

class AgentState {
public:
    explicit AgentState(ModelPrefs prefs = {});

    std::optional<std::string> model_pref_for(const std::string& cwd) const;
    ModelPrefs model_prefs() const;
    // Stores the preference; an effective change rewrites the file and discards
    // the folder's pre-started agent.
    Result<void> set_model_pref(const std::string& cwd, const std::optional<std::string>& model_id);

    std::optional<AgentHandle> find_agent(std::string_view cwd, std::string_view session_id) const;
    // Inserts under its key, releasing an older handle with that key.
    void register_agent(AgentHandle handle);
    std::optional<AgentHandle> remove_agent(std::string_view cwd, std::string_view session_id);

    // Runs `fn` on the warm slots under their lock (for the pre-start command).
    void with_warm_slots(const std::function<void(std::map<std::string, WarmSlot>&)>& fn);
    // Takes the folder's ready pre-started session if its actor still runs.
    std::optional<std::string> claim_warm_session(const std::string& cwd);
    void discard_warm(const std::string& cwd);
    void discard_all_warm();

    // Stops every agent (sign-out), emitting "stopped" for each, then the snapshot.
    void stop_all_agents(AppHandle& app);
    // The program's exit: every session, pre-started ones and those still in
    // their handshake included, loses its agent process group now; nothing is
    // awaited and nothing is emitted.
    void end_all_at_exit();
    ActiveAgents active_agents_snapshot() const;

private:
    mutable Locked<std::map<std::string, AgentHandle>> m_agents;
    mutable Locked<ModelPrefs> m_prefs;
    mutable Locked<std::map<std::string, WarmSlot>> m_warm;
};

// Sign-out: every agent told to stop (the account commands call this).
void stop_all_agents(AgentState& state, AppHandle& app);

Json active_agents_json(const ActiveAgents& a);
void emit_active_agents(AgentState& state, AppHandle& app);

}  // namespace kd
