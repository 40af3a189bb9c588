/*
 * Keeps the current session's target and credentials and a cache of prepared homes, and reads host
 * aliases from the user's SSH configuration. The session fields share one lock and the cache has
 * its own, so no method holds both. The SSH part turns the configuration text into alias and
 * HostName pairs, which ssh_host_is_loopback uses to tell whether an alias leads back to this
 * machine.
 */
#include "session/session.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/paths.h"

namespace kd {

// Both values are read under one lock, so a concurrent set_session can't pair an old target with a
// new key.
SessionState::TargetAndKey SessionState::session_target_and_key() const {
    auto s = m_session.lock();
    return {s->target, s->api_key};
}

// The temporary lock lives until the end of the full expression, so the token is copied while it
// is held.
std::optional<std::string> SessionState::session_token() const { return m_session.lock()->token; }

// Replaces the three together; passing no key or token clears the former one. The prepared homes
// are left as they are.
void SessionState::set_session(Target target, std::optional<std::string> api_key, std::optional<std::string> token) {
    auto s = m_session.lock();
    s->target = std::move(target);
    s->api_key = std::move(api_key);
    s->token = std::move(token);
}

void SessionState::cache_prepared_home(const std::string& id, const std::string& home) { (*m_prepared.lock())[id] = home; }

std::optional<std::string> SessionState::prepared_home(const std::string& id) const {
    auto m = m_prepared.lock();
    auto it = m->find(id);
    if (it == m->end()) return std::nullopt;
    return it->second;
}

// The comparisons must stay in the order of the result's fields: agent first, product second.
KeysChanged keys_changed(std::string_view stored_agent, std::string_view stored_product, std::string_view new_agent,
                         std::string_view new_product) {
    return {stored_agent != new_agent, stored_product != new_product};
}

namespace {

std::string ascii_lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<SshHost> parse_ssh_config(std::string_view text) {
    std::vector<SshHost> out;
    std::optional<SshHost> cur;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Moving past the size ends the loop after a last line without a newline. For "a\nb" the
        // position goes 0, 2, 4.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        auto line = trim(raw);
        if (line.empty()) continue;
        auto low = ascii_lower(line);
        // The space matters: it keeps "hostname " from being taken for a Host line.
        if (low.starts_with("host ")) {
            std::string rest = trim(std::string_view(line).substr(4));
            std::optional<std::string> alias;
            std::size_t i = 0;
            while (i < rest.size()) {
                while (i < rest.size() && is_ws(rest[i])) ++i;
                std::size_t j = i;
                while (j < rest.size() && !is_ws(rest[j])) ++j;
                if (j > i) {
                    auto pat = rest.substr(i, j - i);
                    // The first pattern without a wildcard names the entry: "Host *.lan box other"
                    // gives "box".
                    if (pat.find('*') == std::string::npos && pat.find('?') == std::string::npos) {
                        alias = pat;
                        break;
                    }
                }
                i = j;
            }
            if (alias) {
                if (cur) out.push_back(std::move(*cur));
                cur = SshHost{*alias, std::nullopt};
            }
        } else if (cur && low.starts_with("hostname ")) {
            cur->hostname = trim(std::string_view(line).substr(8));
        }
    }
    if (cur) out.push_back(std::move(*cur));
    return out;
}

std::vector<SshHost> ssh_config_hosts() {
    auto home = profile_dir();
    if (!home) return {};
    auto text = read_file(*home + "/.ssh/config");
    // A missing home, an unreadable file and text that isn't valid UTF-8 all give an empty list.
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_ssh_config(*text);
}

// Judges the text alone and looks up no names. Brackets are stripped first, so "[::1]" is accepted
// like "::1".
bool hostname_is_loopback(std::string_view hostname) {
    std::string h = trim(hostname);
    std::string_view v(h);
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    std::string s(v);
    if (ascii_lower(s) == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

bool ssh_host_is_loopback(std::string_view alias) {
    for (auto& h : ssh_config_hosts()) {
        // The first entry with this exact alias decides; one without a HostName answers false.
        if (h.name == alias) return h.hostname && hostname_is_loopback(*h.hostname);
    }
    return false;
}

}  // namespace kd
