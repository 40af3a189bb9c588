/*
 * Checks how a target, the local machine or an ssh host, is read from JSON, written back, named
 * and turned into a program with arguments. Texts are compared whole, so a reworded error or a
 * reordered field fails here. The reader cases run from parse_json through target_from_json to
 * target_id, and the command cases compare target_command with remote_line. The tests share no
 * state and run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote/remote.h"

using namespace kd;

TEST(Target, reader_gives_the_exact_texts) {
    struct Case {
        const char* json;
        const char* want;  // "local", "ssh:<host>" or the error text
    };
    // The order of checks shows in the rows: a second `host` is reported before its wrong type
    // (`5`) is, while a local target ignores `host` even when it comes twice.
    const Case cases[] = {
        {R"({"kind":"local"})", "local"},
        {R"({"kind":"local","host":"ignored"})", "local"},
        {R"({"kind":"ssh","host":"build-box"})", "ssh:build-box"},
        {R"({"kind":"ssh","host":""})", "ssh:"},
        {R"({"kind":"ssh","host":"a","port":22})", "ssh:a"},
        {R"({"kind":"SSH","host":"a"})", "unknown variant `SSH`, expected `local` or `ssh`"},
        {R"({"kind":"ssh"})", "missing field `host`"},
        {R"({"kind":"ssh","host":"a","host":"b"})", "duplicate field `host`"},
        {R"({"kind":"ssh","host":"a","port":1,"host":5})", "duplicate field `host`"},
        {R"({"kind":"local","host":"a","host":"b"})", "local"},
        {R"({"host":"a"})", "missing field `kind`"},
        {R"({"kind":"ssh","host":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"("local")", "invalid type: string \"local\", expected internally tagged enum Target"},
        {R"([])", "invalid type: sequence, expected internally tagged enum Target"},
    };
    for (const auto& c : cases) {
        // The duplicate rows need both `host` entries to reach the reader, hence the option. The
        // parse result is dereferenced unchecked, so each row must hold valid JSON.
        auto t = target_from_json(*parse_json(c.json, {.keep_duplicate_keys = true}));
        EXPECT_EQ(t.ok() ? target_id(*t) : t.error().text, c.want) << c.json;
    }
}

TEST(Target, json_form_and_identity) {
    EXPECT_EQ(target_to_json(Target::local()).dump(), R"({"kind":"local"})");
    EXPECT_EQ(target_to_json(Target::ssh("h")).dump(), R"({"kind":"ssh","host":"h"})");
    EXPECT_EQ(target_id(Target::ssh("user@box")), "ssh:user@box");
}

TEST(Target, argument_readers_treat_null_as_absent_only_when_optional) {
    auto none = read_target_arg(Json::parse(R"({"target":null})"), "list_dir", "target");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto bad = read_target_arg(Json::parse(R"({"target":{"kind":"x"}})"), "list_dir", "target");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "invalid args `target` for command `list_dir`: unknown variant `x`, expected `local` or `ssh`");
    auto missing = read_required_target_arg(Json::object(), "auth_login", "target");
    EXPECT_EQ(missing.error().text,
              "invalid args `target` for command `auth_login`: command auth_login missing required key target");
    // A null under a required key counts as present: it reaches the target reader and fails there
    // on its type, not as a missing key.
    auto null_req = read_required_target_arg(Json::parse(R"({"target":null})"), "auth_login", "target");
    EXPECT_EQ(null_req.error().text,
              "invalid args `target` for command `auth_login`: invalid type: null, expected internally tagged enum Target");
}

TEST(ShellQuote, quotes_every_text) {
    // An apostrophe can't stand inside single quotes, so the quote is closed, an escaped one is
    // added and the quote reopens.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote("l1\nl2"), "'l1\nl2'");
}

TEST(TargetCommand, builds_the_fixed_lines) {
    auto local = target_command(Target::local(), "echo hi");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->program, "/bin/sh");
    EXPECT_EQ(local->args, (std::vector<std::string>{"-c", "echo hi"}));
    auto ssh = target_command(Target::ssh("box"), "echo hi");
    ASSERT_TRUE(ssh.ok());
    EXPECT_EQ(ssh->program, "ssh");
    // Fourteen entries come before the host at index 14, and the remote line is last at 15.
    // Another ssh option shifts these positions.
    ASSERT_EQ(ssh->args.size(), 16u);
    EXPECT_EQ(ssh->args[1], "ConnectTimeout=15");
    EXPECT_EQ(ssh->args[13], "ControlPath=none");
    EXPECT_EQ(ssh->args[14], "box");
    // The login shell reads only the export and hands the line to sh.
    EXPECT_EQ(ssh->args[15].rfind(std::string(REMOTE_PATH_EXPORT) + "exec /bin/sh -c '", 0), 0u) << ssh->args[15];
    EXPECT_EQ(ssh->args[15], remote_line("echo hi"));
    // The newline before the parenthesis ends a trailing shell comment in the command, which would
    // otherwise swallow the parenthesis.
    EXPECT_NE(ssh->args[15].find("(:; echo hi\n)"), std::string::npos) << ssh->args[15];
    EXPECT_EQ(REMOTE_PATH_EXPORT.size(), 81u);
}

TEST(TargetCommand, refuses_hosts_that_ssh_would_read_as_options) {
    // The JSON reader accepts an empty host; it is refused here, when the command is built.
    for (const char* host : {"-oProxyCommand=touch /tmp/x", "-V", "two words", "tab\there", "new\nline", "nul\x01", ""}) {
        auto cmd = target_command(Target::ssh(host), "true");
        EXPECT_FALSE(cmd.ok()) << host;
    }
    EXPECT_TRUE(target_command(Target::ssh("user@host-1.example"), "true").ok());
}
