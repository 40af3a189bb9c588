// SessionState: the current target, the agent key and the portal token of the
// signed-in user, plus the homes of prepared targets; and the user's SSH
// configuration (host aliases, loopback test).
//
// Two independent locks (session, prepared-home cache); each accessor copies or
// replaces under one lock and calls out under none. Callable from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/locked.h"
#include "remote/remote.h"

namespace kd {

class SessionState {
public:
    struct TargetAndKey {
        Target target;
        std::optional<std::string> api_key;
    };

    TargetAndKey session_target_and_key() const;
    std::optional<std::string> session_token() const;
    void set_session(Target target, std::optional<std::string> api_key, std::optional<std::string> token);

    void cache_prepared_home(const std::string& id, const std::string& home);
    std::optional<std::string> prepared_home(const std::string& id) const;

private:
    struct Session {
        Target target;
        std::optional<std::string> api_key;
        std::optional<std::string> token;
    };
    mutable Locked<Session> m_session;
    mutable Locked<std::map<std::string, std::string>> m_prepared;
};

struct KeysChanged {
    bool agent = false;
    bool product = false;
};
KeysChanged keys_changed(std::string_view stored_agent, std::string_view stored_product, std::string_view new_agent,
                         std::string_view new_product);

struct SshHost {
    std::string name;
    std::optional<std::string> hostname;
};

std::vector<SshHost> ssh_config_hosts();
std::vector<SshHost> parse_ssh_config(std::string_view text);
bool ssh_host_is_loopback(std::string_view alias);
bool hostname_is_loopback(std::string_view hostname);

}  // namespace kd
