/*
 * Finds the API key for the hosted services and works out their host names. A key can come from
 * the stored account or from an MCP config file; each source has its own function, and the caller
 * decides which to ask first. A config file is stripped of comments, parsed and searched for a
 * server on the hosted domain with a usable bearer token. The domain is read from the environment
 * on each call and serves both to build host names and to recognise hosted URLs, so an override
 * changes both together.
 */
#include "dunvikai_config/dunvikai_config.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "auth/accounts.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kd {

namespace {

constexpr std::string_view k_default_domain = "dunvikai.com";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A token that is an example text rather than a key.
bool is_placeholder(std::string_view token) {
    // Angle brackets count anywhere in the token, the words below only at its start and in any
    // case: "YOUR_KEY" is a placeholder, "abcxxx" is not.
    if (token.find('<') != std::string_view::npos || token.find('>') != std::string_view::npos) return true;
    std::string l = ascii_lower(token);
    for (std::string_view p : {"your", "placeholder", "todo", "xxx", "apikey", "api_key", "api-key"})
        if (l.rfind(p, 0) == 0) return true;
    return false;
}

std::optional<std::string> bearer_token(std::string_view value) {
    std::string v = trim(value);
    // The value is trimmed first, so "Bearer " shrinks to six characters and is refused before
    // v[6] is read. "Bearerabc" fails because a blank must follow the word.
    if (v.size() < 7 || ascii_lower(v.substr(0, 6)) != "bearer" || !is_space(v[6])) return std::nullopt;
    std::string token = trim(std::string_view(v).substr(6));
    if (token.empty() || is_placeholder(token)) return std::nullopt;
    return token;
}

// A file that is missing, malformed or without a usable key gives none, so the caller can go on to
// the next file.
std::optional<std::string> key_in_file(const std::string& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto doc = parse_json(strip_json_comments(*text));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) return std::nullopt;
    for (const auto& entry : *servers) {
        if (!entry.is_object()) continue;
        auto url = entry.find("url");
        // Only servers on the hosted domain are considered, so a token meant for another service
        // is not picked up. An unusable token does not end the search.
        if (url == entry.end() || !is_hosted_service_url(&*url)) continue;
        auto headers = entry.find("headers");
        if (headers == entry.end() || !headers->is_object()) continue;
        for (auto h = headers->begin(); h != headers->end(); ++h) {
            if (ascii_lower(h.key()) != "authorization" || !h.value().is_string()) continue;
            if (auto t = bearer_token(h.value().get<std::string>())) return t;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string hosted_services_domain() {
    const char* v = std::getenv("KELVRA_DUNVIK_HOSTED_DOMAIN");
    std::string d = v ? trim(v) : std::string();
    // Lower case is required by is_hosted_url_text, which compares it with a lower-cased host. A
    // blank variable counts as unset.
    return ascii_lower(d.empty() ? k_default_domain : std::string_view(d));
}

std::string hosted_service_host(std::string_view id) {
    if (const char* v = std::getenv("KELVRA_DUNVIK_HOSTED_HOSTS"); v && *v) {
        auto hosts = parse_json(v);
        if (hosts && hosts->is_object()) {
            // The override is looked up by the full id, before the prefix is dropped below.
            // Malformed JSON or an empty host falls through to the derived name: with the default
            // domain, "dunvikai-slides" becomes "slides.dunvikai.com".
            auto it = hosts->find(std::string(id));
            if (it != hosts->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
        }
    }
    std::string_view name = id;
    if (name.rfind("dunvikai-", 0) == 0) name.remove_prefix(9);
    return std::string(name) + "." + hosted_services_domain();
}

std::string strip_json_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char quote = 0;  // the quote character of the string we are in, or 0
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            out.push_back(c);
            // The character after a backslash is copied along with it, so an escaped quote does
            // not close the string. Inside strings, "//" is kept, which URLs depend on.
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            out.push_back(c);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            auto nl = text.find('\n', i);
            if (nl == std::string_view::npos) break;
            i = nl - 1;  // the line feed itself is copied next round
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            // Stops on the closing slash, which the loop's increment then skips. An unclosed block
            // comment drops the rest of the text.
            i = end + 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_hosted_url_text(std::string_view url) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    rest = rest.substr(0, rest.find(':'));
    std::string host = ascii_lower(rest);
    if (host.empty()) return false;
    std::string domain = hosted_services_domain();
    if (host == domain) return true;
    // The dot before the suffix is required: "a.dunvikai.com" matches, "notdunvikai.com" does not.
    return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool is_hosted_service_url(const Json* value) {
    if (!value || !value->is_string()) return false;
    return is_hosted_url_text(value->get_ref<const std::string&>());
}

std::optional<std::string> hosted_services_key() {
    Creds c = load_creds();
    if (!c.account || c.account->email.empty() || c.account->dunvik_api_key.empty()) return std::nullopt;
    return c.account->dunvik_api_key;
}

std::optional<std::string> hosted_key_from_mcp_config(const std::optional<std::string>& workspace) {
    // The workspace's file goes first, so a project can use its own key.
    if (workspace)
        if (auto k = key_in_file(join_path(*workspace, ".kiro/settings/mcp.json"))) return k;
    if (auto home = profile_dir())
        if (auto k = key_in_file(join_path(*home, ".kiro/settings/mcp.json"))) return k;
    return std::nullopt;
}

}  // namespace kd
