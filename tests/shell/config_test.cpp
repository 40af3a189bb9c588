/*
 * Pins the shell's built-in settings and the rules around them: identity and window sizes, the
 * content security policy, the relay address, the automation switch and the one address that
 * counts as the application's document. csp_text builds the policy from the configuration, and the
 * relay address in it must agree with relay_endpoint. One test sets the relay variable in the
 * process environment and removes it at its end, so the others see the built-in address.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/config.h"
#include "shell/shell.h"

namespace kd::shell {
namespace {

TEST(Config, identity_window_and_policy) {
    AppContext ctx = generate_context();
    const AppConfig& c = ctx.config;
    EXPECT_EQ(c.product_name, "Kelvra Dunvik");
    EXPECT_EQ(c.version, "1.3.2");
    EXPECT_EQ(c.identifier, "kelvra.dunvik");
    EXPECT_EQ(c.package.description.size(), 58u);
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Kelvra Dunvik");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 600));

    // A further window takes title and minimum size from the configured one under its own label.
    // The label has to fit "win-*" in the capability, or the window would be refused its
    // facilities.
    WindowConfig extra = extra_window(c, "win-1");
    EXPECT_EQ(extra.label, "win-1");
    EXPECT_EQ(extra.title, w.title);
    EXPECT_EQ(extra.min_width, 900);

    std::string policy = csp_text(c);
    // All directives before connect-src are fixed and compared exactly; the addresses that follow
    // are checked by their shape only.
    EXPECT_EQ(policy.substr(0, policy.find("; connect-src")),
              "default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; media-src 'self' data: blob:; script-src 'self'; worker-src 'self' blob:");
    std::string connect = policy.substr(policy.find("connect-src"));
    EXPECT_EQ(connect.find(';'), std::string::npos) << "nothing after the last directive";
    EXPECT_EQ(connect.rfind("connect-src 'self' wss://", 0), 0u);
    // Three spaces make four words: the directive name, 'self' and two addresses.
    EXPECT_EQ(std::count(connect.begin(), connect.end(), ' '), 3);

    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    // The placeholders must still be unexpanded in the configuration.
    EXPECT_NE(c.updater.endpoints[0].find("/kelvra-dunvik/{{target}}-{{arch}}/latest.json"), std::string::npos);
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    EXPECT_NE(ctx.assets, nullptr);
    EXPECT_EQ(ctx.capability.windows, (std::vector<std::string>{"main", "win-*"}));
}

// An empty result means the setting is refused. Only wss with a host passes, and a trailing slash
// is dropped. A space, semicolon or comma would let one setting add further sources or directives
// to the policy, which is plain text.
TEST(Config, relay_url_setting_is_checked_before_it_reaches_the_policy) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"wss://127.0.0.1:9443", "wss://127.0.0.1:9443"},
        {"wss://relay.example/rooms/", "wss://relay.example/rooms"},
        {"ws://127.0.0.1:9443", ""},
        {"https://relay.example", ""},
        {"wss://relay.example?x=1", ""},
        {"wss://relay.example#f", ""},
        {"wss://a.example; script-src *", ""},
        {"wss://a.example wss://b.example", ""},
        {"wss://a.example,wss://b.example", ""},
        {"wss://user@a.example", ""},
        {"wss://", ""},
        {"wss:///path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(checked_relay_url(c.in), c.out) << c.in;
    // The origin keeps the port and loses the path.
    EXPECT_EQ(relay_origin("wss://relay.example:8443/rooms"), "wss://relay.example:8443");

    ::setenv("KELVRA_DUNVIK_RELAY_URL", "wss://127.0.0.1:9443/", 1);
    std::string policy = csp_text(app_config());
    EXPECT_EQ(relay_endpoint(), "wss://127.0.0.1:9443");
    // A valid setting replaces the built-in addresses, leaving a single one after 'self'.
    EXPECT_EQ(policy.substr(policy.find("connect-src")), "connect-src 'self' wss://127.0.0.1:9443");
    ::setenv("KELVRA_DUNVIK_RELAY_URL", "wss://evil.example; script-src *", 1);
    policy = csp_text(app_config());
    EXPECT_EQ(policy.find("evil"), std::string::npos);
    // A refused setting falls back to another wss address, and the policy must name the same one
    // the endpoint uses, or the page could not connect to it.
    EXPECT_EQ(relay_endpoint().rfind("wss://", 0), 0u);
    EXPECT_EQ(policy.find(relay_endpoint()) != std::string::npos, true);
    ::unsetenv("KELVRA_DUNVIK_RELAY_URL");
}

// Automation needs both the exact switch and a non-empty inspector address; either one alone
// changes nothing.
TEST(Config, automation_only_for_the_webdriver_start) {
    struct Case {
        std::vector<const char*> argv;
        const char* inspector;
        bool automation;
    } cases[] = {
        {{"kelvra-dunvik", "--automation"}, "127.0.0.1:4000", true},
        {{"kelvra-dunvik", "--automation"}, nullptr, false},
        {{"kelvra-dunvik", "--automation"}, "", false},
        {{"kelvra-dunvik"}, "127.0.0.1:4000", false},
        {{"kelvra-dunvik", "--automation=1"}, "127.0.0.1:4000", false},
        {{"kelvra-dunvik", "--Automation"}, "127.0.0.1:4000", false},
        {{"--automation"}, "127.0.0.1:4000", false},  // the program path itself does not count
    };
    // The argument lists have no closing null pointer, so the scan has to stop at the count.
    for (const auto& c : cases)
        EXPECT_EQ(automation_requested(static_cast<int>(c.argv.size()), c.argv.data(), c.inspector), c.automation)
            << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]) << " " << (c.inspector ? c.inspector : "(unset)");
}

// The address must equal the document's own, with only a fragment allowed after it. A query, a
// longer file name or a path that merely starts the same is refused.
TEST(Config, only_the_application_document_itself_is_trusted) {
    struct Case {
        const char* uri;
        bool trusted;
    } cases[] = {
        {"kelvra://app/index.html", true},
        {"kelvra://app/index.html#files", true},
        {"kelvra://app/__html-preview", false},     // our origin, but not the application
        {"kelvra://app/", false},
        {"kelvra://app", false},
        {"kelvra://app/index.html?x=1", false},
        {"kelvra://app/index.htmlx", false},
        {"kelvra://app/index.html/../__html-preview", false},
        {"kelvra://application/index.html", false},
        {"kelvra://app.evil/index.html", false},
        {"http://app/index.html", false},
        {"about:srcdoc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_document(c.uri, "index.html"), c.trusted) << c.uri;
    // With no page name, the bare origin would otherwise equal the expected address.
    EXPECT_FALSE(is_app_document("kelvra://app/", ""));
}

}  // namespace
}  // namespace kd::shell
