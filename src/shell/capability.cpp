/*
 * Decides whether a page may use a shell operation or open a URL, by comparing the request with
 * lists in a Capability. Window labels and URLs are matched as glob patterns, operation names
 * exactly. The two checks are independent: check_facility does not look at URLs, so opening one
 * needs check_url_scope as well.
 */
#include "shell/capability.h"

#include <algorithm>
#include <cctype>

namespace kd::shell {

Capability default_capability() {
    Capability c;
    c.windows = {"main", "win-*"};
    c.granted = {
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        "plugin:app|version",
        "plugin:path|home_dir",
        "plugin:webview|set_zoom",
        "plugin:window|destroy",
        "plugin:window|start_dragging",
        "plugin:window|toggle_maximize",
    };
    c.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return c;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a '*' in the text cannot use up the
        // pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes after it.
            // With "*a" and "ba", the star first takes nothing, then "b", and the "a" matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing, so "win-*" also accepts "win-".
    return p == pattern.size();
}

Result<void> check_facility(const Capability& cap, std::string_view operation, std::string_view window_label,
                            bool own_page) {
    std::string op(operation);
    if (!own_page) return Error(op + " not allowed: the page is not one of the application's own");
    bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, window_label); });
    if (!window_ok) return Error(op + " not allowed on window " + std::string(window_label));
    if (std::find(cap.granted.begin(), cap.granted.end(), operation) == cap.granted.end())
        return Error(op + " not allowed");
    return {};
}

Result<void> check_url_scope(const Capability& cap, std::string_view url) {
    // URL schemes are case-insensitive; the patterns are written in lower case.
    std::string normal(url);
    std::size_t colon = normal.find(':');
    if (colon != std::string::npos)
        std::transform(normal.begin(), normal.begin() + colon, normal.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    for (const auto& pattern : cap.url_scope)
        if (glob_match(pattern, normal)) return {};
    return Error("Not allowed to open url " + std::string(url));
}

}  // namespace kd::shell
