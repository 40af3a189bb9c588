/*
 * Checks what decides whether a window may use a facility: the wildcard match, the check of page,
 * window label and operation, and the URL schemes the opener accepts. Apart from the wildcard
 * test, the rules come from default_capability, so a change to the default grants changes the
 * expected rows here.
 */
#include <gtest/gtest.h>

#include "shell/capability.h"

namespace kd::shell {
namespace {

// A star stands for any run of characters, the empty one included, so "win-*" takes "win-". The
// pattern must cover the whole text: "xwin-7" has a letter too many in front, and "aXXbY" lacks
// the final c.
TEST(Capability, glob_patterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},   {"main", "main2", false}, {"win-*", "win-7", true},
        {"win-*", "win-", true},  {"win-*", "xwin-7", false}, {"*", "", true},
        {"a*b*c", "aXXbYc", true}, {"a*b*c", "aXXbY", false}, {"https://*", "https://x/y", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// The first four rows keep the operation and vary the rest: a granted operation is still refused
// for an unknown label or a foreign page. The later rows keep label and page good and vary the
// operation.
TEST(Capability, checks_page_then_window_then_grant) {
    Capability cap = default_capability();
    struct Case {
        const char* op;
        const char* label;
        bool own_page;
        bool allowed;
    } cases[] = {
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|open", "win-7", true, true},
        {"plugin:dialog|open", "other", true, false},
        {"plugin:dialog|open", "main", false, false},
        {"plugin:window|destroy", "main", true, true},
        {"plugin:window|start_dragging", "win-2", true, true},
        {"plugin:window|minimize", "main", true, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:updater|check", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:webview|set_zoom", "main", true, true},
    };
    for (const auto& c : cases) {
        auto r = check_facility(cap, c.op, c.label, c.own_page);
        EXPECT_EQ(r.ok(), c.allowed) << c.op << " on " << c.label;
        if (!r.ok()) {
            EXPECT_NE(r.error().text.find(c.op), std::string::npos) << "the refusal names the operation";
        }
    }
}

// The scheme decides, whatever its case. The application's own scheme is refused too.
TEST(Capability, opener_scope) {
    Capability cap = default_capability();
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b", true}, {"http://127.0.0.1:8080/", true}, {"mailto:a@b.c", true},
        {"tel:+84123", true},             {"HTTPS://example.com", true},    {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},   {"kelvra://app/index.html", false}, {"ftp://x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_url_scope(cap, c.url);
        EXPECT_EQ(r.ok(), c.allowed) << c.url;
        if (!r.ok()) {
            // For the empty URL this holds for any text, so that row tests only the refusal.
            EXPECT_NE(r.error().text.find(c.url), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kd::shell
