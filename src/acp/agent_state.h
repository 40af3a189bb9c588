// AgentState: the live agent sessions by registry key, the pre-started agents by
// folder, and the model preferences by folder. One lock per map; no operation
// holds two. Created once at start-up with the preferences read from disk.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace kd {

// model-prefs.json in the roaming application-data folder (~/.config here).
inline std::optional<std::string> model_prefs_path() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    return *dir + "/kelvra-dunvik/model-prefs.json";
}

using ModelPrefs = std::map<std::string, std::optional<std::string>>;

class AgentState {
public:
    explicit AgentState(ModelPrefs prefs = {}) : m_prefs(std::move(prefs)) {}

    std::optional<std::string> model_pref_for(const std::string& cwd) const {
        std::lock_guard l(m_prefs_lock);
        auto it = m_prefs.find(cwd);
        return it == m_prefs.end() ? std::nullopt : it->second;
    }
    ModelPrefs model_prefs() const {
        std::lock_guard l(m_prefs_lock);
        return m_prefs;
    }

private:
    mutable std::mutex m_prefs_lock;
    ModelPrefs m_prefs;
};

}  // namespace kd
