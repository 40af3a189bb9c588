/*
 * Checks how the sign-in file is read, migrated and written under a temporary home folder. Reading
 * goes through load_creds, which accepts a current shape with one account and a legacy shape with
 * a map of accounts, and flags a file whose sign-in could not be recovered. Keys found in clear
 * text move from that file into the encrypted store, and later reads join the two again. Saving
 * has to reach the store before the file changes, so a failed store write loses no key.
 */
#include "auth/accounts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "auth/secrets.h"
#include "auth/standins.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

class AccountsFile : public ::testing::Test {
protected:
    test::TempDir home;
    // Declared after home because it needs the path. Destruction runs the other way round, so the
    // scoped home ends before the folder is removed.
    test::ScopedHome scoped{home.path()};
    // Keeps a setting inherited from the environment from leading the tests to a store outside the
    // temporary home.
    test::ScopedEnv no_file{"KELVRA_SECRETS_FILE", std::nullopt};
    std::string file() const { return home / ".kiro/settings/kelvra-auth.json"; }
    void write(const std::string& text) const {
        // A failed ASSERT leaves only this helper, not the test that called it, but the test is
        // still marked as failed.
        ASSERT_TRUE(create_dirs(parent_path(file())).ok());
        ASSERT_TRUE(write_file_atomic(file(), text).ok());
    }
};

TEST_F(AccountsFile, reading_table) {
    const std::string ssh = R"({"kind":"ssh","host":"box"})";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> email;
        std::optional<Target> target;
        bool unreadable = false;  // a saved sign-in was there and is lost
    };
    // An empty or blank file and a null account mean signed out, while duplicate members, broken
    // text or excessive nesting lose everything and set the flag, even if an e-mail could be
    // picked out. In legacy files the e-mail comes from the record, not from its key: "name"
    // yields real@x. If active matches no key, the account is still taken but its target is not.
    const std::vector<Case> cases = {
        {"empty file", "", std::nullopt, std::nullopt},
        {"account null", R"({"account":null})", std::nullopt, std::nullopt},
        {"account without email", R"({"account":{"token":null}})", std::nullopt, std::nullopt, true},
        {"email only", R"({"account":{"email":"a@x"}})", "a@x", std::nullopt},
        {"email and target", R"({"account":{"email":"a@x"},"active_target":)" + ssh + "}", "a@x", Target::ssh("box")},
        {"duplicate member", R"({"account":{"email":"a@x","email":"b@x"}})", std::nullopt, std::nullopt, true},
        {"target host twice", R"({"account":{"email":"a@x"},"active_target":{"kind":"ssh","host":"a","host":"b"}})",
         std::nullopt, std::nullopt, true},
        {"top member twice", R"({"account":{"email":"a@x"},"account":{"email":"b@x"}})", std::nullopt, std::nullopt, true},
        {"nested too deep", R"({"account":{"email":"a@x"},"x":)" + std::string(300, '[') + std::string(300, ']') + "}",
         std::nullopt, std::nullopt, true},
        {"trailing text", R"({"account":{"email":"a@x"}} x)", std::nullopt, std::nullopt, true},
        {"not JSON", "{\"account\":", std::nullopt, std::nullopt, true},
        {"not UTF-8", "{\"account\":{\"email\":\"a\xff@x\"}}", std::nullopt, std::nullopt, true},
        {"blank", " \n", std::nullopt, std::nullopt},
        {"accounts null", R"({"accounts":null,"account":{"email":"a@x"}})", std::nullopt, std::nullopt, true},
        {"account wins over accounts",
         R"({"account":{"email":"a@x"},"accounts":{"b@x":{"email":"b@x","target":{"kind":"local"},"api_key":"","dunvik_api_key":""}},"active":"b@x"})",
         "a@x", std::nullopt},
        {"legacy active names a member",
         R"({"accounts":{"name":{"email":"real@x","target":)" + ssh + R"(,"api_key":"","dunvik_api_key":""}},"active":"name"})",
         "real@x", Target::ssh("box")},
        {"legacy active names no member",
         R"({"accounts":{"name":{"email":"real@x","target":)" + ssh + R"(,"api_key":"","dunvik_api_key":""}},"active":"other"})",
         "real@x", std::nullopt},
        {"legacy record without target",
         R"({"accounts":{"name":{"email":"real@x","api_key":"","dunvik_api_key":""}},"active":"name"})", std::nullopt,
         std::nullopt, true},
        {"empty accounts drops target", R"({"accounts":{},"active_target":{"kind":"local"}})", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        Creds r = load_creds();
        // Presence has to match before the next line dereferences the account, so a mismatch stops
        // the test here.
        ASSERT_EQ(r.account.has_value(), c.email.has_value()) << c.name;
        if (c.email) EXPECT_EQ(r.account->email, *c.email) << c.name;
        EXPECT_EQ(r.active_target, c.target) << c.name;
        EXPECT_EQ(r.file_unreadable, c.unreadable) << c.name;
    }
    // A missing file is the normal signed-out state and must not be reported as a lost sign-in.
    std::filesystem::remove(file());
    EXPECT_FALSE(load_creds().account);
    EXPECT_FALSE(load_creds().file_unreadable);
    // A folder where the file belongs cannot be read either.
    std::filesystem::create_directory(file());
    EXPECT_TRUE(load_creds().file_unreadable);
    std::filesystem::remove(file());
    // The folder is gone again, so this is the message for a user who never signed in.
    EXPECT_EQ(require_login(load_creds()).error().text, "Chưa đăng nhập. Vui lòng đăng nhập trước.");
}

TEST_F(AccountsFile, clear_text_keys_move_into_the_store) {
    struct Case {
        const char* name;
        std::string text;
        Secrets expected;
    };
    // Keys absent from the text are expected as empty strings and an absent token as no value, so
    // the first row gives K1, an empty s2 and no s3.
    const std::vector<Case> cases = {
        {"current shape with key", R"({"account":{"email":"a@x","api_key":"K1"},"active_target":{"kind":"local"}})",
         {"K1", "", std::nullopt}},
        {"token only", R"({"account":{"email":"a@x","token":"T"}})", {"", "", "T"}},
        {"legacy",
         R"({"accounts":{"a@x":{"email":"a@x","target":{"kind":"local"},"api_key":"K","dunvik_api_key":"D","token":"T"}},"active":"a@x"})",
         {"K", "D", "T"}},
    };
    for (const auto& c : cases) {
        // Removes the store left by the previous row. Otherwise K1 from the first row could still
        // be there when the second row expects an empty key.
        std::filesystem::remove_all(home / ".local");
        write(c.text);
        Creds r = load_creds();
        ASSERT_TRUE(r.account) << c.name;
        EXPECT_EQ(r.account->api_key, c.expected.s1) << c.name;
        EXPECT_EQ(r.account->token, c.expected.s3) << c.name;
        // Loading alone has rewritten the file. The search for api_key also catches
        // dunvik_api_key, which contains it.
        std::string now = test::read_text(file());
        EXPECT_EQ(now.find("api_key"), std::string::npos) << c.name << ": " << now;
        EXPECT_EQ(now.find("token"), std::string::npos) << c.name;
        auto s = read_secrets();
        // The outer result tells whether reading worked, the inner optional whether there is a
        // store at all.
        ASSERT_TRUE(s.ok() && s->has_value()) << c.name;
        EXPECT_EQ((*s)->s1, c.expected.s1);
        EXPECT_EQ((*s)->s2, c.expected.s2);
        EXPECT_EQ((*s)->s3, c.expected.s3);
        // The next read takes the keys from the store.
        Creds again = load_creds();
        EXPECT_EQ(again.account->api_key, c.expected.s1) << c.name;
        EXPECT_EQ(again.account->dunvik_api_key, c.expected.s2) << c.name;
    }
}

TEST_F(AccountsFile, keys_stay_in_the_file_when_the_store_cannot_be_written) {
    // A store path below a plain file can never be created.
    ASSERT_TRUE(write_file_atomic(home / "blocker", "x").ok());
    // Takes the place of the fixture's setting until the end of this test.
    test::ScopedEnv blocked{"KELVRA_SECRETS_FILE", home / "blocker/secrets.enc"};
    const std::string text = R"({"account":{"email":"a@x","api_key":"K1","dunvik_api_key":"D1"}})";
    write(text);
    Creds r = load_creds();
    ASSERT_TRUE(r.account);
    // A failed move does not fail the load: the caller still gets the keys from the file.
    EXPECT_EQ(r.account->api_key, "K1");
    // The text must match byte for byte, because dropping the keys before the store holds them
    // would lose them for good.
    EXPECT_EQ(test::read_text(file()), text);
    // Saving, unlike loading, reports the store failure, and it must do so before it touches the
    // file.
    EXPECT_FALSE(save_creds(r).ok());
    EXPECT_EQ(test::read_text(file()), text);
}

TEST_F(AccountsFile, written_shape) {
    // Saving empty credentials writes an empty object and creates no store.
    ASSERT_TRUE(save_creds({}).ok());
    EXPECT_EQ(test::read_text(file()), "{}\n");
    EXPECT_FALSE(std::filesystem::exists(home / ".local/share/kelvra-dunvik/secrets.enc"));

    Creds c;
    c.account = StoredAccount{"a@x", "K", "D", "T"};
    c.active_target = Target::ssh("box");
    ASSERT_TRUE(save_creds(c).ok());
    // The file holds only the e-mail and the target. Both keys and the token go to the store, and
    // the load below puts them back together.
    EXPECT_EQ(test::read_text(file()),
              "{\n  \"account\": {\n    \"email\": \"a@x\"\n  },\n  \"active_target\": {\n    \"kind\": \"ssh\",\n"
              "    \"host\": \"box\"\n  }\n}\n");
    Creds back = load_creds();
    ASSERT_TRUE(back.account);
    EXPECT_EQ(back.account->api_key, "K");
    EXPECT_EQ(back.account->dunvik_api_key, "D");
    EXPECT_EQ(back.account->token, "T");
    EXPECT_EQ(back.active_target, Target::ssh("box"));

    // Without an account the store keeps what it had.
    ASSERT_TRUE(save_creds({std::nullopt, Target::local()}).ok());
    EXPECT_EQ(test::read_text(file()), "{\n  \"active_target\": {\n    \"kind\": \"local\"\n  }\n}\n");
    // Saving without an account therefore must not be taken as an order to erase the stored keys.
    EXPECT_EQ((*read_secrets())->s1, "K");
}

}  // namespace
}  // namespace kd
