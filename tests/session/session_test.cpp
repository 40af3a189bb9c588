/*
 * Checks the ssh config reader, the loopback test for host names, and the state kept for a
 * session. Most config cases run on plain strings, while one test goes through a real file under a
 * temporary home directory. The session tests show that a new state starts local with no key or
 * token, and that a later value for the same prepared home replaces the earlier one.
 */
#include <gtest/gtest.h>

#include "session/session.h"
#include "support/support.h"

using namespace kd;

namespace {

std::string render(const std::vector<SshHost>& hosts) {
    std::string out;
    for (auto& h : hosts) out += h.name + "=" + h.hostname.value_or("-") + ";";
    return out;
}

}  // namespace

TEST(SshConfig, host_entries_as_the_parser_reads_them) {
    struct Case {
        const char* text;
        const char* want;
    };
    // A wildcard or Match block opens no entry of its own and does not close the one before it.
    // After "Host gw", the line "Host *" leaves gw current, so the second HostName replaces a and
    // the result is gw=b.
    const Case cases[] = {
        {"Host *\nHost web web2\n    HostName 10.0.0.7\n", "web=10.0.0.7;"},
        {"HOST Alpha\nhostname ALPHA.lan\n", "Alpha=ALPHA.lan;"},
        {"Host\tbox\nHostName x\n", ""},
        {"Host gw\nHostName a\nHost *\nHostName b\n", "gw=b;"},
        {"HostName early\nHost late\n", "late=-;"},
        {"Host a\r\n  HostName one two # c\r\nHost b\n", "a=one two # c;b=-;"},
        {"Host *.lan ?x real\nMatch all\nHostName m\n", "real=m;"},
        {"Host=eq\nHost dup\nHost dup\n", "dup=-;dup=-;"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(parse_ssh_config(c.text)), c.want) << c.text;
}

TEST(SshConfig, loopback_host_names) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"[::1]", true}, {"127.0.1.1", true}, {"LocalHost", true}, {" localhost ", true},
        {"0:0:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", false}, {"localhost.localdomain", false},
        {"10.0.0.1", false}, {"128.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostname_is_loopback(c.host), c.loopback) << c.host;
}

TEST(SshConfig, loopback_test_reads_the_users_config) {
    test::TempDir home;
    // The home has to be switched before the first lookup: the calls below take no path, so they
    // would otherwise depend on the config of whoever runs the test.
    test::ScopedHome scoped(home.path());
    EXPECT_TRUE(ssh_config_hosts().empty());
    EXPECT_FALSE(ssh_host_is_loopback("localhost"));
    test::sh("mkdir -p '" + home.path() + "/.ssh' && printf 'Host sb\\n HostName [::1]\\nHost far\\n HostName 8.8.8.8\\n' > '" +
             home.path() + "/.ssh/config'");
    EXPECT_TRUE(ssh_host_is_loopback("sb"));
    // Aliases are matched with their case, unlike the literal name LocalHost in the table above.
    EXPECT_FALSE(ssh_host_is_loopback("SB"));
    EXPECT_FALSE(ssh_host_is_loopback("far"));
}

TEST(SessionState, starts_local_and_replaces_whole) {
    SessionState s;
    auto tk = s.session_target_and_key();
    EXPECT_TRUE(tk.target.is_local());
    EXPECT_FALSE(tk.api_key.has_value());
    EXPECT_FALSE(s.session_token().has_value());
    s.set_session(Target::ssh("h"), std::string("key"), std::string("tok"));
    EXPECT_EQ(s.session_target_and_key().target, Target::ssh("h"));
    EXPECT_EQ(s.session_token(), "tok");
    s.cache_prepared_home("ssh:h", "/home/u");
    s.cache_prepared_home("ssh:h", "/home/v");
    EXPECT_EQ(s.prepared_home("ssh:h"), "/home/v");
    EXPECT_FALSE(s.prepared_home("local").has_value());
}

TEST(SessionState, keys_changed_compares_bytes) {
    auto k = keys_changed("a", "p", "a", "p2");
    EXPECT_FALSE(k.agent);
    EXPECT_TRUE(k.product);
    EXPECT_TRUE(keys_changed("", "", "x", "").agent);
}
