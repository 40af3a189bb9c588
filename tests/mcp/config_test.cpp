// The agent's mcp.json on the local machine: comments, the hosted-URL test,
// loading with repair and backup, saving only real changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "commands_fs/workspace.h"
#include "mcp/mcp.h"

using namespace kd;
using namespace kd::test;
namespace stdfs = std::filesystem;

namespace {

// Holds the hosted domain in the environment for one test. As an object on the stack it also
// cleans up when an ASSERT leaves the test early. The destructor unsets the variable and does not
// put back an earlier value.
struct HostedDomain {
    HostedDomain() { ::setenv("KELVRA_DUNVIK_HOSTED_DOMAIN", "dunvikai.localhost", 1); }
    ~HostedDomain() { ::unsetenv("KELVRA_DUNVIK_HOSTED_DOMAIN"); }
};

// A folder that does not exist gives an empty list, since the iterator reports into ec instead of
// throwing. Directory order is unspecified, so the paths are sorted. The rfind from position 0 is
// a prefix test.
std::vector<std::string> backups(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("mcp.json.bak.", 0) == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(McpConfig, comments_are_dropped_outside_strings_only) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"{\"a\": 1} // end", "{\"a\": 1} "},
        {"{\"a\": 1, /* mid */ \"b\": 2}", "{\"a\": 1,  \"b\": 2}"},
        {"{\"u\": \"https://x//y\"} // c\n", "{\"u\": \"https://x//y\"} \n"},
        {"{\"v\": \"Xin chào /* không */\"} /* bỏ */", "{\"v\": \"Xin chào /* không */\"} "},
        {"{'s': 'it\\'s // kept'}", "{'s': 'it\\'s // kept'}"},
        {"{\"q\": \"a\\\\\"} // gone", "{\"q\": \"a\\\\\"} "},
        {"a /**/ b", "a  b"},
        {"a /* open", "a "},
        {"a / b", "a / b"},
        {"// only\n{}", "\n{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_json_comments(c.in), c.want) << c.in;
}

TEST(McpConfig, hosted_urls_are_the_domain_and_its_subdomains) {
    HostedDomain d;
    struct Case {
        // Json and not a string, so that a number and a JSON null can stand where a URL is
        // expected.
        Json url;
        bool hosted;
    } cases[] = {
        {"https://ocr.dunvikai.localhost/mcp", true},
        {"https://OCR.DunvikAI.Localhost/mcp", true},
        {"https://user:pw@ocr.dunvikai.localhost:8443/mcp?x=1", true},
        {"ocr.dunvikai.localhost/mcp", true},
        {"https://dunvikai.localhost#frag", true},
        {"https://evildunvikai.localhost/mcp", false},
        {"https://dunvikai.localhost.evil.com/mcp", false},
        {"https://127.0.0.1:9000/mcp", false},
        {"", false},
        {42, false},
        {nullptr, false},
    };
    // The host alone decides: letter case, user info, port, path and fragment play no part, and
    // the scheme may be absent. "evildunvikai.localhost" ends in the domain's text but has no dot
    // before it, so a bare suffix test would wrongly accept it.
    for (const auto& c : cases) EXPECT_EQ(is_hosted_service_url(&c.url), c.hosted) << c.url.dump();
    EXPECT_FALSE(is_hosted_service_url(nullptr));
}

TEST(McpConfig, loading_repairs_with_a_backup_and_keeps_other_members) {
    TempDir home;
    ScopedHome scoped(home.path());
    const std::string dir = home / ".kiro/settings";
    const std::string file = dir + "/mcp.json";
    struct Case {
        std::string text;
        std::string want_doc;
        // One backup is expected only for the text with the trailing comma, which does not parse.
        // Blank text, a top-level array or a wrongly typed mcpServers is replaced in the loaded
        // document without one.
        std::size_t backups;
    } cases[] = {
        {"  \n\t", R"({"mcpServers":{}})", 0},
        {"[1,2]", R"({"mcpServers":{}})", 0},
        {R"({"a":1,"mcpServers":"x","b":2})", R"({"a":1,"mcpServers":{},"b":2})", 0},
        {R"({"mcpServers":{"s":{"command":"x"},}})", R"({"mcpServers":{}})", 1},
        {"{\"mcpServers\":{}} // ok", R"({"mcpServers":{}})", 0},
    };
    for (const auto& c : cases) {
        // Clears the backups of the previous case, which would otherwise be counted in this one.
        stdfs::remove_all(dir);
        put(file, c.text);
        auto cfg = load_mcp_config(Target::local(), std::nullopt);
        ASSERT_TRUE(cfg.ok()) << cfg.error().text;
        EXPECT_EQ(cfg->document.dump(), c.want_doc) << c.text;
        // The source is the raw text with its comments, in the form the save test hands back to
        // save_mcp_config.
        EXPECT_EQ(cfg->source, c.text);
        auto b = backups(dir);
        ASSERT_EQ(b.size(), c.backups) << c.text;
        for (const auto& p : b) EXPECT_EQ(get(p), c.text);
        EXPECT_EQ(get(file), c.text) << "loading never rewrites";
    }
}

TEST(McpConfig, a_second_backup_in_the_same_millisecond_gets_a_suffix) {
    TempDir home;
    ScopedHome scoped(home.path());
    const std::string dir = home / ".kiro/settings";
    std::vector<std::string> made;
    // The loop is quick but may still cross a millisecond, so the checks on count and content hold
    // for either outcome.
    for (int i = 0; i < 3; ++i) {
        auto b = backup_mcp_config(Target::local(), std::nullopt, "t" + std::to_string(i));
        ASSERT_TRUE(b.ok()) << b.error().text;
        made.push_back(*b);
    }
    // Whatever the clock did, no backup overwrote another.
    EXPECT_EQ(backups(dir).size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(made[i]), "t" + std::to_string(i));
    // Only when the second name begins with the whole first name did both fall in the same
    // millisecond, and then the suffix must be exactly "-1".
    if (made[0] == made[1].substr(0, made[0].size())) EXPECT_EQ(made[1], made[0] + "-1");
}

TEST(McpConfig, saving_writes_only_real_changes) {
    TempDir home;
    ScopedHome scoped(home.path());
    const std::string file = home / ".kiro/settings/mcp.json";
    const std::string text = "{\n  // mine\n  \"mcpServers\": {\"b\": {\"command\": \"y\"}, \"a\": {\"command\": \"x\", \"n\": 1}},\n  \"z\": true\n}\n";
    put(file, text);
    auto cfg = load_mcp_config(Target::local(), std::nullopt);
    ASSERT_TRUE(cfg.ok());
    // Member order and comments alone change nothing.
    Json reordered = Json::parse(R"({"z":true,"mcpServers":{"a":{"n":1,"command":"x"},"b":{"command":"y"}}})");
    // The source goes along so that the save can compare the new document with what was loaded.
    ASSERT_TRUE(save_mcp_config(Target::local(), std::nullopt, reordered, cfg->source).ok());
    EXPECT_EQ(get(file), text);
    // A number of another kind is a change.
    Json floaty = cfg->document;
    // The library's == treats 1 and 1.0 as equal, so comparing the documents with it alone would
    // miss this change.
    floaty["mcpServers"]["a"]["n"] = 1.0;
    ASSERT_TRUE(save_mcp_config(Target::local(), std::nullopt, floaty, cfg->source).ok());
    EXPECT_NE(get(file), text);
    // Removing an entry rewrites without the comments, two-space indented.
    put(file, text);
    // The save before this one rewrote the file, so the original text was put back to match
    // cfg->source again.
    Json less = cfg->document;
    remove_member_moving_last(less["mcpServers"], "b");
    ASSERT_TRUE(save_mcp_config(Target::local(), std::nullopt, less, cfg->source).ok());
    EXPECT_EQ(get(file), less.dump(2) + "\n");
    EXPECT_EQ(get(file).find("mine"), std::string::npos);
}

TEST(McpConfig, removal_moves_the_last_member_into_the_gap) {
    Json o = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    // The last member, d, takes the first slot: a,b,c,d becomes d,b,c. Then c is itself the last,
    // so removing it moves nothing, and an absent name leaves the object as it is.
    remove_member_moving_last(o, "a");
    EXPECT_EQ(o.dump(), R"({"d":4,"b":2,"c":3})");
    remove_member_moving_last(o, "c");
    EXPECT_EQ(o.dump(), R"({"d":4,"b":2})");
    remove_member_moving_last(o, "missing");
    EXPECT_EQ(o.dump(), R"({"d":4,"b":2})");
}

TEST(McpConfig, remote_paths_quote_the_workspace) {
    struct Case {
        std::optional<std::string> ws;
        std::string path, dir;
    } cases[] = {
        {std::nullopt, "\"$HOME\"/.kiro/settings/mcp.json", "\"$HOME\"/.kiro/settings"},
        {"/home/u/ws/", "'/home/u/ws'/.kiro/settings/mcp.json", "'/home/u/ws'/.kiro/settings"},
        {"/", "''/.kiro/settings/mcp.json", "''/.kiro/settings"},
        {"/w/it's", "'/w/it'\\''s'/.kiro/settings/mcp.json", "'/w/it'\\''s'/.kiro/settings"},
    };
    // $HOME sits in double quotes so that the remote shell expands it, while a workspace is in
    // single quotes and taken literally. Trailing slashes go first, so "/" becomes '' and the path
    // still starts at the root. A quote inside the name closes the string, adds an escaped quote
    // and opens it again.
    for (const auto& c : cases) {
        EXPECT_EQ(remote_mcp_config_path(c.ws), c.path);
        EXPECT_EQ(remote_settings_dir(c.ws), c.dir);
    }
    // The display form is for reading and not for a shell, so it has a plain ~ and no quotes.
    EXPECT_EQ(mcp_config_display_path(Target::ssh("h"), std::nullopt), "~/.kiro/settings/mcp.json");
    EXPECT_EQ(mcp_config_display_path(Target::ssh("h"), std::string("/w/x//")), "/w/x/.kiro/settings/mcp.json");
}
