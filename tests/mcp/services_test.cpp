// The hosted services' enabled map, the key lookups and the bridge entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "commands_fs/workspace.h"
#include "dunvikai_config/dunvikai_config.h"
#include "dunvikai_services/dunvikai_services.h"

using namespace kd;
using namespace kd::test;

TEST(HostedServices, the_enabled_map_workspace_over_global_over_default) {
    TempDir home, w;
    ScopedHome scoped(home.path());
    put(home / ".kiro/settings/dunvikai-services.json",
        R"({"enabled": {"dunvikai-ocr": false, "dunvikai-slides": "no", "dunvikai-reminder": false}, "other": 1})");
    put(w / ".kiro/settings/dunvikai-services.json", R"({"enabled": {"dunvikai-ocr": true}})");
    // Without a workspace only the global file is asked, and there OCR is false. The workspace's
    // own true wins in the next check.
    EXPECT_FALSE(is_service_enabled(std::nullopt, "dunvikai-ocr"));
    EXPECT_TRUE(is_service_enabled(w.path(), "dunvikai-ocr"));
    // "no" is not a boolean, so the entry counts as absent and the default, enabled, applies.
    EXPECT_TRUE(is_service_enabled(std::nullopt, "dunvikai-slides"));
    // The workspace file says nothing about this service, so the global false still holds: the
    // files are merged by entry, not swapped as a whole.
    EXPECT_FALSE(is_service_enabled(w.path(), "dunvikai-reminder"));
    EXPECT_TRUE(is_service_enabled(w.path(), "dunvikai-research"));
    ASSERT_TRUE(set_service_enabled(ServiceScope::global, std::nullopt, "dunvikai-generate-tts", true).ok());
    // The file is written anew from the boolean entries alone: "other" and the "no" entry are
    // gone, and the ids come out sorted.
    EXPECT_EQ(get(home / ".kiro/settings/dunvikai-services.json"),
              "{\n  \"enabled\": {\n    \"dunvikai-generate-tts\": true,\n    \"dunvikai-ocr\": false,\n"
              "    \"dunvikai-reminder\": false\n  }\n}\n");
    EXPECT_EQ(set_service_enabled(ServiceScope::workspace, std::nullopt, "x", true).error().text,
              "cannot resolve dunvikai-services.json path");
    // Trusted tools follow the same map, namespaced, in table order.
    auto tools = hosted_trusted_tools(std::nullopt);
    EXPECT_EQ(tools.front(), "dunvikai-website-hosting__host_html");
    // OCR is still false in the global file, so its tool must not appear among the trusted ones.
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "dunvikai-ocr__extract_text"), 0);
    EXPECT_EQ(tools.back(), "dunvikai-mediasearch__search_stock_music");
    // Plain alphabetical order would put "aaa" first, so the hosted service's id is ranked ahead
    // of one that is not in the table.
    EXPECT_TRUE(compare_service_ids("dunvikai-mediasearch", "aaa"));
    EXPECT_TRUE(compare_service_ids("Abc", "abd"));
    // Equal when case is ignored, yet still ordered, with the capitals first, so that two
    // different ids never tie.
    EXPECT_TRUE(compare_service_ids("ABC", "abc"));
}

TEST(HostedServices, a_toggle_keeps_the_files_mode_and_its_link) {
    TempDir home, elsewhere;
    ScopedHome scoped(home.path());
    const std::string real = elsewhere / "services.json", file = home / ".kiro/settings/dunvikai-services.json";
    put(real, R"({"enabled": {"dunvikai-ocr": false}})");
    ::chmod(real.c_str(), 0600);
    // A symlink needs its parent folder to exist already.
    std::filesystem::create_directories(home / ".kiro/settings");
    std::filesystem::create_symlink(real, file);
    ASSERT_TRUE(set_service_enabled(ServiceScope::global, std::nullopt, "dunvikai-slides", false).ok());
    // Renaming a new file over the link's path would leave a regular file here and the linked one
    // unchanged. The write has to reach the target.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(get(real), "{\n  \"enabled\": {\n    \"dunvikai-ocr\": false,\n    \"dunvikai-slides\": false\n  }\n}\n");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask cuts the file type bits out of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(HostedServices, bearer_keys_written_by_hand) {
    ::setenv("KELVRA_DUNVIK_HOSTED_DOMAIN", "dunvikai.localhost", 1);
    TempDir home, w;
    ScopedHome scoped(home.path());
    // Builds an mcp.json with one server, "h". The leading comment line means the lookup must
    // strip comments before it parses.
    auto file = [](const std::string& header, const std::string& value, const std::string& url) {
        Json doc = {{"mcpServers", {{"h", {{"url", url}, {"headers", {{header, value}}}}}}}};
        return "// mine\n" + doc.dump();
    };
    const std::string hosted = "https://ocr.dunvikai.localhost/mcp";
    // Header name and scheme match in any case, but the key keeps its own: "BEARER  KeY-1 " gives
    // "KeY-1" with the spaces trimmed. A space must follow the scheme, placeholder texts count as
    // no key, and a URL outside the hosted domain gives none.
    struct Case {
        std::string header, value, url;
        std::optional<std::string> want;
    } cases[] = {
        {"Authorization", "Bearer abc", hosted, "abc"},
        {"authorization", "BEARER  KeY-1 ", hosted, "KeY-1"},
        {"Authorization", "Bearerabc", hosted, std::nullopt},
        {"Authorization", "Bearer <key>", hosted, std::nullopt},
        {"Authorization", "Bearer YOUR_KEY", hosted, std::nullopt},
        {"Authorization", "Bearer api-key-here", hosted, std::nullopt},
        {"X-Key", "Bearer abc", hosted, std::nullopt},
        {"Authorization", "Bearer abc", "http://127.0.0.1:9/mcp", std::nullopt},
    };
    for (const auto& c : cases) {
        // The home folder has no mcp.json yet, so a missing key cannot be covered up by the
        // fallback.
        put(w / ".kiro/settings/mcp.json", file(c.header, c.value, c.url));
        EXPECT_EQ(hosted_key_from_mcp_config(w.path()), c.want) << c.value;
    }
    // The workspace's file has none: the home folder's is asked next.
    put(home / ".kiro/settings/mcp.json", file("Authorization", "Bearer from-home", hosted));
    // The last case left a non-hosted URL in the workspace file, so that file exists but offers no
    // key.
    EXPECT_EQ(hosted_key_from_mcp_config(w.path()), "from-home");
    ::unsetenv("KELVRA_DUNVIK_HOSTED_DOMAIN");
}

TEST(HostedServices, the_local_bridge_entry_follows_the_workspace_map) {
    ::setenv("KELVRA_DUNVIK_HOSTED_DOMAIN", "dunvikai.localhost", 1);
    TempDir home, w;
    ScopedHome scoped(home.path());
    // This setting outlives the call, so it is cleared again at the end of the test.
    set_local_bridge_program("/opt/kd/kelvra-dunvik");
    put(w / ".kiro/settings/dunvikai-services.json", R"({"enabled": {"dunvikai-ocr": false}})");
    auto e = deploy_bridge_helper(w.path(), Target::local());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "dunvikai");
    EXPECT_EQ(e->command, "/opt/kd/kelvra-dunvik");
    EXPECT_EQ(e->args, (std::vector<std::string>{"dunvikai-mcp"}));
    ASSERT_EQ(e->env.size(), 3u);
    // The entries are compared by position, so the order bearer, services, cache is part of what
    // is checked.
    EXPECT_EQ(e->env[0], (std::pair<std::string, std::string>{"DUNVIKAI_MCP_BEARER", ""}));
    EXPECT_EQ(e->env[1].first, "DUNVIKAI_MCP_SERVICES");
    auto services = Json::parse(e->env[1].second);
    // Ten hosted services less OCR, which the workspace file turns off.
    EXPECT_EQ(services.size(), 9u);
    // The host is the id without its "dunvikai-" prefix, put before the hosted domain.
    EXPECT_EQ(services[0].dump(), R"({"name":"dunvikai-website-hosting","url":"https://website-hosting.dunvikai.localhost/mcp"})");
    EXPECT_EQ(e->env[2], (std::pair<std::string, std::string>{"DUNVIKAI_MCP_CACHE", home / ".kiro/cache/dunvikai-tools.json"}));
    // Elsewhere OCR is on; with nothing enabled there is no bridge.
    EXPECT_EQ(Json::parse(deploy_bridge_helper(home.path(), Target::local())->env[1].second).size(), 10u);
    for (const auto& s : hosted_services())
        ASSERT_TRUE(set_service_enabled(ServiceScope::global, std::nullopt, s.id, false).ok());
    EXPECT_FALSE(deploy_bridge_helper(home.path(), Target::local()).has_value());
    set_local_bridge_program(std::nullopt);
    ::unsetenv("KELVRA_DUNVIK_HOSTED_DOMAIN");
}

TEST(HostedServices, helper_triples) {
    struct Case {
        std::string uname;
        std::optional<std::string> triple;
    } cases[] = {
        {"Linux x86_64\n", "x86_64-unknown-linux-gnu"}, {"Linux aarch64", "aarch64-unknown-linux-gnu"},
        {"Linux arm64", "aarch64-unknown-linux-gnu"},   {"Darwin arm64", "aarch64-apple-darwin"},
        {"Darwin x86_64", "x86_64-apple-darwin"},       {"Linux armv7l", std::nullopt},
        {"linux x86_64", std::nullopt},                 {"", std::nullopt},
    };
    // The system name is matched with its case, so "linux" fails, while a trailing newline is
    // accepted. On Linux arm64 and aarch64 name the same triple. An unsupported machine or empty
    // text gives no triple.
    for (const auto& c : cases) EXPECT_EQ(helper_triple(c.uname), c.triple) << c.uname;
}
