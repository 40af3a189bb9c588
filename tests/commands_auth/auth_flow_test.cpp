// The account commands through the dispatcher, against the portal and
// release-channel stand-ins, on this machine and on the loopback SSH host.
#include "commands/auth/auth_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/accounts.h"
#include "auth/secrets.h"
#include "auth/standins.h"
#include "cli/cli.h"
#include "lib/dispatcher.h"
#include "platform/paths.h"
#include "session/session.h"
#include "support/support.h"

namespace kd {
namespace {

constexpr const char* demo = "demo@kelvra.test";
// These two keys are what TearDown writes back to the portal account, so the tests can compare
// stored keys with them.
constexpr const char* demo_key = "ksk_demo_0123456789abcdef";
constexpr const char* demo_product_key = "dvk_demo_fedcba9876543210";

// Gives the progress lines in the order they were emitted since the app was made or last cleared.
std::vector<std::string> progress(const test::RecordingApp& app) {
    std::vector<std::string> out;
    for (auto& e : app.events_named("auth://progress")) out.push_back(e.payload["line"].get<std::string>());
    return out;
}

Json local_target() { return Json{{"kind", "local"}}; }

// The temporary stream closes at the end of the statement, so the text has been written out when
// this returns.
void put_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// GoogleTest builds a new object for each test, which gives it an empty home, its own environment
// values and an app with no session.
class Flow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_portal = new test::PortalStandin();
        s_release = new test::ReleaseStandin();
    }
    static void TearDownTestSuite() {
        delete s_release;
        delete s_portal;
    }
    // The CLI's remembered location belongs to the process, while each test has its own home.
    // Without this a test could be handed a path in a home already deleted. HOME and PATH are set
    // by then, as members are built before SetUp runs.
    void SetUp() override { forget_kiro_cli(); }
    // Puts back the account fields that tests change, because the portal serves the next test too.
    // A test that starts changing another field must restore it here as well.
    void TearDown() override {
        forget_kiro_cli();
        s_portal->set_account(demo, {{"api_key", demo_key}, {"dunvik_api_key", demo_product_key}, {"verified", true}});
    }

    Result<Json> call(const std::string& name, const Json& args) { return invoke_and_wait(name, args, app); }
    // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
    // returns one. A failed sign-in therefore yields a null Json, and the caller carries on.
    Json login(const Json& target) {
        auto r = call("auth_login", {{"target", target}, {"email", demo}, {"password", "demo-password"}});
        EXPECT_TRUE(r.ok()) << r.error().text;
        return r.ok() ? *r : Json();
    }

    static test::PortalStandin* s_portal;
    static test::ReleaseStandin* s_release;
    // Members are built in this order and destroyed in reverse, so HOME points back to its old
    // value before the temporary directory goes.
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    // Holds just the system directories, which keeps a CLI in a developer's own bin directory out
    // of the lookup.
    test::ScopedEnv path{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    test::ScopedEnv base{"KIRO_API_BASE_URL", s_portal->url()};
    // Passing no value keeps a setting in the surrounding environment from affecting the tests.
    test::ScopedEnv no_file{"KELVRA_SECRETS_FILE", std::nullopt};
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
};
test::PortalStandin* Flow::s_portal = nullptr;
test::ReleaseStandin* Flow::s_release = nullptr;

// Follows one account through its whole life on this machine: before sign-in, signed in, session
// pointed elsewhere, signed out and signed in again without a password.
TEST_F(Flow, local_sign_in_installs_the_cli_and_keeps_only_the_email_in_clear) {
    Json before = *call("get_session", Json::object());
    EXPECT_EQ(before, (Json{{"authenticated", false}, {"email", ""}, {"target", local_target()}, {"workspace", home.path()}}));

    Json reply = login(local_target());
    EXPECT_EQ(reply, (Json{{"authenticated", true}, {"email", demo}, {"target", local_target()}, {"workspace", home.path()}}));
    auto lines = progress(*app);
    // The install's lines, then the sign-in's own steps, which the sign-in screen shows.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "Installing kiro-cli…");
    // Compared from the end, since the installer may print any number of lines before these. The
    // size check above makes the step back by three valid.
    EXPECT_EQ((std::vector<std::string>(lines.end() - 3, lines.end())),
              (std::vector<std::string>{"kiro-cli installed.", "Signing in…", "Setting up services…"}));

    std::string file = test::read_text(home / ".kiro/settings/kelvra-auth.json");
    // An exact match of the whole file, so a key written here by mistake would fail the test.
    EXPECT_EQ(file, "{\n  \"account\": {\n    \"email\": \"demo@kelvra.test\"\n  },\n  \"active_target\": {\n    \"kind\": \"local\"\n  }\n}\n");
    // The keys missing from the accounts file must be found in the secret store.
    auto store = read_secrets();
    ASSERT_TRUE(store.ok() && store->has_value());
    EXPECT_EQ((*store)->s1, demo_key);
    EXPECT_EQ((*store)->s2, demo_product_key);
    auto session = app->session_state().session_target_and_key();
    EXPECT_EQ(session.api_key, demo_key);
    EXPECT_TRUE(app->session_state().session_token());
    // Prepared homes are filed under the target's name: "local" here, "ssh:" and the host for a
    // remote one.
    EXPECT_EQ(app->session_state().prepared_home("local"), home.path());
    // The CLI was asked who it is, with the account's key.
    auto runs = test::cli_runs(home.path());
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["argv"], Json::array({"whoami"}));
    // The CLI's run record holds a digest of the key, so the comparison is made on digests.
    EXPECT_EQ(runs.back()["key_sha256"], test::sha256_hex(demo_key));

    app->session_state().set_session(Target::ssh("elsewhere"), std::nullopt, std::nullopt);
    // Asking for the session also repairs it: the target returns to this machine and the key is
    // loaded from the stored account, as the next checks show.
    Json now = *call("get_session", Json::object());
    EXPECT_EQ(now["authenticated"], true);
    EXPECT_EQ(now["target"], local_target());
    EXPECT_EQ(app->session_state().session_target_and_key().target, Target::local());
    EXPECT_EQ(app->session_state().session_target_and_key().api_key, demo_key);

    // Signing out keeps the account and its keys stored.
    EXPECT_EQ(*call("auth_logout", Json::object()), Json(nullptr));
    EXPECT_EQ((*call("get_session", Json::object()))["authenticated"], false);
    // The token goes with the session, whereas the stored keys checked next must survive.
    EXPECT_FALSE(app->session_state().session_token());
    EXPECT_EQ(*call("get_api_key", Json::object()), Json(demo_product_key));
    EXPECT_EQ(load_creds().account->api_key, demo_key);

    // Switching target signs the stored account in again.
    Json switched = *call("auth_use_target", {{"target", local_target()}});
    // The same reply as the first sign-in, although no password was given this time.
    EXPECT_EQ(switched, reply);
    EXPECT_EQ((*call("get_session", Json::object()))["authenticated"], true);
}

// A saved sign-in that cannot be read is said to the sign-in screen; a file
// that was never written, or a signed-out one, is no loss.
TEST_F(Flow, a_damaged_accounts_file_is_said_when_the_session_is_asked_for) {
    const std::string file = home / ".kiro/settings/kelvra-auth.json";
    // The home starts empty, so the settings directory has to be made before a file can be written
    // there.
    ASSERT_TRUE(create_dirs(parent_path(file)).ok());
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool said;
    } cases[] = {{"no file", std::nullopt, false},
                 {"damaged", std::string(R"({"account":{"email":"demo@kelvra.test")"), true},
                 {"signed out", std::string("{}\n"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts without the file, so the damaged text cannot leak into the next one. A
        // file that is already missing is no error.
        std::filesystem::remove(file, ec);
        if (c.text) ASSERT_TRUE(write_file_atomic(file, *c.text).ok());
        Json session = *call("get_session", Json::object());
        EXPECT_EQ(session["authenticated"], false);
        // A reply without the field counts as false, so the two harmless cases may leave it out.
        EXPECT_EQ(session.value("savedSignInUnreadable", false), c.said);
    }
}

// Errors are compared whole, both the markers in double underscores and the sentences meant for
// the user. No account is stored at any point, which the target commands at the end depend on.
TEST_F(Flow, sign_in_failures_keep_their_markers) {
    auto empty = call("auth_login", {{"target", local_target()}, {"email", demo}, {"password", ""}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text, "Vui lòng nhập email và mật khẩu.");
    auto installed = progress(*app);
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(installed.back(), "Signing in…");  // the CLI was installed first, then the portal refused

    auto wrong = call("auth_login", {{"target", local_target()}, {"email", demo}, {"password", "nope"}});
    EXPECT_EQ(wrong.error().text, "__invalid_credentials__");
    // The password is right in the next call, so the refusal comes from the unverified address
    // alone. TearDown turns the flag back on.
    s_portal->set_account(demo, {{"verified", false}});
    EXPECT_EQ(call("auth_login", {{"target", local_target()}, {"email", demo}, {"password", "demo-password"}}).error().text,
              "__email_not_verified__");
    // None of the three failed sign-ins may leave an account behind.
    EXPECT_FALSE(load_creds().account);

    EXPECT_EQ(call("auth_signup", {{"email", "x@kelvra.test"}, {"password", "long-password"}, {"referralCode", " "}})
                  .error().text,
              "__signup_invalid__");
    EXPECT_EQ(call("auth_signup", {{"email", demo}, {"password", "long-password"}, {"referralCode", "KELVRA-DEMO"}})
                  .error().text,
              "__signup_email_taken__");
    // An unknown address gets the same null as a success, so the reply does not tell whether an
    // account exists.
    EXPECT_EQ(*call("auth_resend_verification", {{"email", "nobody@kelvra.test"}}), Json(nullptr));
    // An argument of the wrong type comes back as a failed result.
    EXPECT_FALSE(call("auth_signup", {{"email", 5}}).ok());

    EXPECT_EQ(call("auth_use_target", {{"target", local_target()}}).error().text,
              "Chưa đăng nhập. Vui lòng đăng nhập trước.");
    EXPECT_EQ(call("auth_prepare_target", {{"target", local_target()}}).error().text,
              "Chưa đăng nhập. Vui lòng đăng nhập trước.");
}

// A key changed at the portal has to reach both the stored account and the running session. The
// steps change one key at a time to show which places each refresh writes.
TEST_F(Flow, refreshes_pick_up_changed_keys) {
    login(local_target());
    EXPECT_EQ(*call("auth_refresh_keys", Json::object()), Json(nullptr));
    EXPECT_EQ(load_creds().account->api_key, demo_key);

    s_portal->set_account(demo, {{"api_key", "ksk_rotated"}});
    EXPECT_EQ(*call("auth_refresh_keys", Json::object()), Json(nullptr));
    EXPECT_EQ(load_creds().account->api_key, "ksk_rotated");
    EXPECT_EQ(app->session_state().session_target_and_key().api_key, "ksk_rotated");

    // Only the product key changes now. The session is given the key "untouched" as a probe: if
    // the refresh wrote the session's key without need, the probe would be gone.
    s_portal->set_account(demo, {{"dunvik_api_key", "dvk_rotated"}});
    app->session_state().set_session(Target::local(), std::string("untouched"), app->session_state().session_token());
    EXPECT_EQ(*call("auth_refresh_keys", Json::object()), Json(nullptr));
    EXPECT_EQ(load_creds().account->dunvik_api_key, "dvk_rotated");
    EXPECT_EQ(app->session_state().session_target_and_key().api_key, "untouched");

    Json info = *call("auth_refresh_account", Json::object());
    EXPECT_EQ(info, (Json{{"email", demo},
                          {"agent_type", "kiro"},
                          {"banner", {{"title", "Chào mừng đến với Kelvra Dunvik"}, {"url", "https://kelvra.test/welcome"}}},
                          {"disableAgentUpdate", false}}));
    // Unlike the key refresh before it, the account refresh puts the stored key back into the
    // session, replacing the probe.
    EXPECT_EQ(app->session_state().session_target_and_key().api_key, "ksk_rotated");

    // With no portal to answer, both refreshes return null and not an error, so a lost connection
    // does not fail the caller.
    test::ScopedEnv dead{"KIRO_API_BASE_URL", "http://127.0.0.1:9"};
    EXPECT_EQ(*call("auth_refresh_account", Json::object()), Json(nullptr));
    EXPECT_EQ(*call("auth_refresh_keys", Json::object()), Json(nullptr));
}

// The sign-in has already prepared this target, so each later preparation here should find the
// remembered home and skip the installation.
TEST_F(Flow, preparation_runs_once_per_target) {
    login(local_target());
    Json home_json = *call("auth_prepare_target", {{"target", local_target()}});
    EXPECT_EQ(home_json, Json(home.path()));
    // Cached: no installation step even with the CLI gone.
    std::filesystem::remove_all(home / ".local/bin");
    // Clears the remembered CLI location as well, so that only the remembered preparation can
    // explain the missing progress lines.
    forget_kiro_cli();
    app->clear();
    EXPECT_EQ(*call("auth_prepare_target", {{"target", local_target()}}), Json(home.path()));
    EXPECT_TRUE(progress(*app).empty());
    // The remembered part is the home, not the key: the result must carry the key of this call,
    // even though the sign-in used another.
    auto prepared = prepare_target(*app, app->session_state(), Target::local(), "other-key");
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->api_key, "other-key");

    // A host that cannot be prepared changes neither the session nor the file.
    std::string file_before = test::read_text(home / ".kiro/settings/kelvra-auth.json");
    auto bad = call("auth_use_target", {{"target", {{"kind", "ssh"}, {"host", "kd-no-such-host.invalid"}}}});
    ASSERT_FALSE(bad.ok());
    // Only the start is compared, because the rest is the reason given by the failed connection.
    EXPECT_EQ(bad.error().text.rfind("Failed to install kiro-cli: ", 0), 0u) << bad.error().text;
    EXPECT_EQ(app->session_state().session_target_and_key().target, Target::local());
    EXPECT_EQ(test::read_text(home / ".kiro/settings/kelvra-auth.json"), file_before);
    // A failed preparation must not be remembered, or the next switch to that host would skip the
    // installation.
    EXPECT_FALSE(app->session_state().prepared_home("ssh:kd-no-such-host.invalid"));
    // A host beginning with a dash would be read by ssh as an option, so the switch has to be
    // refused.
    auto refused = call("auth_use_target", {{"target", {{"kind", "ssh"}, {"host", "-oProxyCommand=x"}}}});
    ASSERT_FALSE(refused.ok());
}


// Asks for the current target while a switch is still under way. The answer must be the new
// target, so the question has to wait for the switch that started before it.
TEST_F(Flow, the_current_target_is_where_the_switches_before_the_question_left_the_session) {
    auto& f = test::SshFixture::shared();
    KD_NEED_SSHD(f);
    login(local_target());
    std::filesystem::remove_all(f.remote_home() + "/.local");  // a first preparation: seconds, not milliseconds
    Json target = {{"kind", "ssh"}, {"host", f.alias()}};
    // A placeholder that counts as failure until the thread stores the real result.
    Result<Json> switched = make_error("not run");
    std::thread slow([&] { switched = call("auth_use_target", {{"target", target}}); });
    // Lets the thread get into its command first. The installation takes far longer than 200 ms,
    // so the switch is still running when the question is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto current = call("auth_current_target", Json::object());
    // Joined before any ASSERT, since leaving the test with a joinable std::thread ends the
    // program. The result is also safe to read only after the join.
    slow.join();
    ASSERT_TRUE(switched.ok()) << switched.error().text;
    ASSERT_TRUE(current.ok()) << current.error().text;
    EXPECT_EQ(*current, target);
    // A refused switch leaves it there.
    ASSERT_FALSE(call("auth_use_target", {{"target", {{"kind", "ssh"}, {"host", "kd-no-such-host.invalid"}}}}).ok());
    EXPECT_EQ(*call("auth_current_target", Json::object()), target);
}

// The remote counterpart of the local sign-in: the same progress lines, but the CLI, its run
// record and the key file end up in the host's home.
TEST_F(Flow, ssh_sign_in_installs_remotely_and_keeps_the_key_off_command_lines) {
    auto& f = test::SshFixture::shared();
    KD_NEED_SSHD(f);
    const std::string rh = f.remote_home();
    // Earlier tests may have used the same host, and a CLI left there would skip the installation
    // checked below.
    std::filesystem::remove_all(rh + "/.local");
    std::filesystem::remove_all(rh + "/.kiro");
    Json target = {{"kind", "ssh"}, {"host", f.alias()}};

    Json reply;
    // The sign-in runs inside the callback, so command lines are searched for the key while it is
    // in progress.
    auto hits = test::command_lines_with(demo_key, [&] { reply = login(target); });
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(hits.empty()) << hits.front();
    EXPECT_EQ(reply, (Json{{"authenticated", true}, {"email", demo}, {"target", target}, {"workspace", rh}}));
    auto lines = progress(*app);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "Installing kiro-cli…");
    EXPECT_EQ((std::vector<std::string>(lines.end() - 3, lines.end())),
              (std::vector<std::string>{"kiro-cli installed.", "Signing in…", "Setting up services…"}));
    EXPECT_TRUE(std::filesystem::exists(rh + "/.local/bin/kiro-cli"));
    EXPECT_EQ(test::read_text(rh + "/.kiro/dunvik-shim/kiro-api-key"), demo_key);
    // Readable and writable by the owner alone.
    EXPECT_EQ(test::file_mode(rh + "/.kiro/dunvik-shim/kiro-api-key"), 0600u);
    auto runs = test::cli_runs(rh);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["key_sha256"], test::sha256_hex(demo_key));
    EXPECT_EQ(app->session_state().prepared_home("ssh:" + f.alias()), rh);
    EXPECT_EQ(app->session_state().session_target_and_key().target, Target::ssh(f.alias()));

    // The session report always answers for this machine.
    Json session = *call("get_session", Json::object());
    EXPECT_EQ(session["authenticated"], true);
    EXPECT_EQ(session["target"], local_target());
    // The stored target is still the host, although the report just named this machine.
    EXPECT_EQ(load_creds().active_target, Target::ssh(f.alias()));

    // Switching to the prepared host reuses the preparation.
    app->clear();
    Json switched = *call("auth_use_target", {{"target", target}});
    EXPECT_EQ(switched["workspace"], rh);
    // No progress lines means no second installation.
    EXPECT_TRUE(progress(*app).empty());
}

// Changes the key in four ways, by rotation, sign-out, another user and a stale file, and checks
// each time that the host's key file follows. Starting an agent shows which key a program there
// really receives.
TEST_F(Flow, the_key_file_on_a_host_always_holds_the_sessions_key) {
    auto& f = test::SshFixture::shared();
    KD_NEED_SSHD(f);
    const std::string rh = f.remote_home();
    std::filesystem::remove_all(rh + "/.local");
    std::filesystem::remove_all(rh + "/.kiro");
    const Json target = {{"kind", "ssh"}, {"host", f.alias()}};
    const std::string key_file = rh + "/.kiro/dunvik-shim/kiro-api-key";
    const std::string rotated = "ksk_rotated_for_the_host";
    const std::string lan = "lan@kelvra.test", lan_key = "ksk_lan_00112233445566778899";

    // Starts an agent on the host and gives the digest of the key it got.
    auto agent_key_digest = [&]() -> std::string {
        const std::string state = rh + "/.local/share/kiro-cli";
        std::filesystem::create_directories(state);
        put_text(state + "/acp-scenario.json", R"({"sessionId":"sess-key"})");
        // The log of an earlier agent would otherwise supply an old digest.
        std::filesystem::remove(state + "/acp-received.jsonl");
        const std::string cwd = rh + "/ws-key";
        std::filesystem::create_directories(cwd);
        auto started = call("agent_start", {{"cwd", cwd}});
        // Returning the error in place of a digest makes the caller's comparison fail with the
        // reason in view.
        if (!started.ok()) return "agent_start failed: " + started.error().text;
        std::string digest = "no initialize";
        std::ifstream in(state + "/acp-received.jsonl");
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions turns a broken line into a non-object value, which the
            // next check skips.
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.value("method", "") == "initialize") digest = j["params"].value("keySha256", "none");
        }
        (void)call("agent_stop", {{"cwd", cwd}, {"sessionId", "sess-key"}});
        return digest;
    };

    login(target);
    EXPECT_EQ(agent_key_digest(), test::sha256_hex(demo_key));

    // The key is rotated at the portal and picked up by a refresh.
    s_portal->set_account(demo, {{"api_key", rotated}});
    EXPECT_EQ(*call("auth_refresh_keys", Json::object()), Json(nullptr));
    // Starting the agent comes before reading the file, so the file is checked as that start left
    // it.
    EXPECT_EQ(agent_key_digest(), test::sha256_hex(rotated));
    EXPECT_EQ(test::read_text(key_file), rotated);

    // Signing out leaves no key on the host.
    EXPECT_EQ(*call("auth_logout", Json::object()), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(key_file));

    // Another user signs in here, then switches to the host prepared before.
    auto other = call("auth_login", {{"target", local_target()}, {"email", lan}, {"password", "lan-password"}});
    ASSERT_TRUE(other.ok()) << other.error().text;
    // The host was prepared for the previous user and keeps that preparation, but the key must be
    // the new user's.
    auto switched = call("auth_use_target", {{"target", target}});
    ASSERT_TRUE(switched.ok()) << switched.error().text;
    EXPECT_EQ(agent_key_digest(), test::sha256_hex(lan_key));
    EXPECT_EQ(test::read_text(key_file), lan_key);
    EXPECT_EQ(test::file_mode(key_file), 0600u);

    // A one-shot run there refreshes a key file someone left stale.
    put_text(key_file, "stale");
    // The key is passed in directly, and the run must replace the stale text before the CLI uses
    // it.
    auto who = run_kiro_cli_subcommand(Target::ssh(f.alias()), lan_key, "whoami");
    ASSERT_TRUE(who) << "whoami failed";
    EXPECT_EQ(test::read_text(key_file), lan_key);
    // Checked again because the file has been rewritten since the last check.
    EXPECT_EQ(test::file_mode(key_file), 0600u);

    EXPECT_EQ(*call("auth_logout", Json::object()), Json(nullptr));
    // Sign-out removes the file also when a one-shot run was the last to write it.
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

}  // namespace
}  // namespace kd
