/*
 * Tests the encrypted secrets from the inside out: key derivation and sealing against a
 * known-answer file, refusal of damaged blobs, parsing of the decrypted JSON, and finally the
 * store on disk. A blob is four magic bytes, a version byte, a 12-byte nonce, the ciphertext and a
 * 16-byte tag. Opening checks length, magic and version before it decrypts, and parse_secrets then
 * reads the plaintext. The store tests use a temporary home, so the user's own store is not
 * touched.
 */
#include "auth/secrets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/standins.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

std::string from_hex(const std::string& h) {
    std::string out;
    // Reads two digits per byte, so "0a" becomes the byte 10. An odd last digit is ignored, and
    // text that does not start as a hex number makes stoi throw.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

Json known_answer() { return Json::parse(test::read_text(test::source_dir() + "/peers/portal/known-answer.json")); }

// Derives the key from the machine id and salt in the known-answer file, not from the machine
// running the test, so the result is the same everywhere.
std::array<std::uint8_t, 32> vector_key() {
    Json v = known_answer();
    return derive_secrets_key(v["machine_id"].get<std::string>(), v["salt"].get<std::string>());
}

TEST(SecretsBlob, matches_the_vector_the_portal_seals) {
    Json v = known_answer();
    auto key = vector_key();
    EXPECT_EQ(from_hex(v["key_hex"]), std::string(key.begin(), key.end()));
    std::array<std::uint8_t, 12> nonce{};
    std::string n = from_hex(v["nonce_hex"]);
    // The file's nonce must not exceed 12 bytes, since copy writes as many bytes as were decoded.
    std::copy(n.begin(), n.end(), nonce.begin());
    auto sealed = seal_with_key(key, v["plaintext"].get<std::string>(), nonce);
    ASSERT_TRUE(sealed.ok());
    // With key, plaintext and nonce fixed, sealing gives the same bytes each time, so the whole
    // blob can be compared.
    EXPECT_EQ(*sealed, from_hex(v["blob_hex"]));
    auto opened = open_with_key(key, from_hex(v["blob_hex"]));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto s = parse_secrets(*opened);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->s1, "ksk_vector_key");
    EXPECT_EQ(s->s2, "dvk_vector_key");
    EXPECT_EQ(s->s3, "tok-vector");
}

TEST(SecretsBlob, damaged_blobs_never_open) {
    const std::string good = from_hex(known_answer()["blob_hex"]);
    auto key = vector_key();
    // Returns a copy with one bit changed at the given offset and leaves good as it was.
    auto flip = [&](std::size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    // 17 bytes of magic, version and nonce plus 16 of tag make 33, the shortest length that passes
    // the length check, with an empty ciphertext.
    std::string header_only = good.substr(0, 17) + std::string(16, '\0');  // 33 bytes: long enough, wrong tag
    struct Case {
        const char* name;
        std::string blob;
        std::string error_prefix;
    };
    // Offsets 5 to 16 are the nonce and 17 starts the ciphertext. One changed bit in nonce,
    // ciphertext or tag must fail authentication, and so must an appended byte, which shifts where
    // the tag is read.
    const std::vector<Case> cases = {
        {"empty", "", "the secrets blob is truncated"},
        {"32 bytes", good.substr(0, 32), "the secrets blob is truncated"},
        {"33 bytes", header_only, "could not decrypt the secrets blob: "},
        {"bad magic", "QVRC" + good.substr(4), "the secrets blob has an unknown magic"},
        {"version 2", good.substr(0, 4) + '\x02' + good.substr(5),
         "the secrets blob is version 2 but this build only understands version 1"},
        {"nonce byte", flip(5), "could not decrypt the secrets blob: "},
        {"last nonce byte", flip(16), "could not decrypt the secrets blob: "},
        {"ciphertext byte", flip(17), "could not decrypt the secrets blob: "},
        {"tag byte", flip(good.size() - 1), "could not decrypt the secrets blob: "},
        {"extra byte", good + "x", "could not decrypt the secrets blob: "},
    };
    for (const auto& c : cases) {
        auto r = open_with_key(key, c.blob);
        ASSERT_FALSE(r.ok()) << c.name << " opened to " << *r;
        EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().text;
    }
    // The format checks come before the key is needed at all.
    auto magic = open_secrets_blob("XXXX" + good.substr(4));
    EXPECT_EQ(magic.error().text, "the secrets blob has an unknown magic");
}

TEST(SecretsPlaintext, reads_members_by_their_rules) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::string> token;
    };
    // s1 and s2 are required strings. s3 may be missing or null, both read as no token, but a
    // number there is an error. Unknown members are ignored.
    const std::vector<Case> cases = {
        {R"({"s1":"a","s2":"b","s3":null})", true, std::nullopt},
        {R"({"s1":"a","s2":"b"})", true, std::nullopt},
        {R"({"s1":"a","s2":"b","s3":"t","extra":1})", true, "t"},
        {R"({"s1":"a"})", false, std::nullopt},
        {R"({"s1":"a","s2":5})", false, std::nullopt},
        {R"({"s1":"a","s2":"b","s3":5})", false, std::nullopt},
        {R"(["a","b"])", false, std::nullopt},
        {"not json", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_secrets(c.text);
        EXPECT_EQ(s.ok(), c.ok) << c.text;
        if (s.ok()) EXPECT_EQ(s->s3, c.token) << c.text;
        else EXPECT_EQ(s.error().text.rfind("could not parse the decrypted secrets: ", 0), 0u) << s.error().text;
    }
    // A missing token is written as null, which the first row above reads back as no token.
    EXPECT_EQ(secrets_to_json({"a", "b", std::nullopt}), R"({"s1":"a","s2":"b","s3":null})");

    // Nested past any real record: refused while parsing.
    const std::string deep = R"({"s1":"a","s2":"b","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto s = parse_secrets(deep);
    ASSERT_FALSE(s.ok());
    // The members before the deep one are valid, so this wording shows that the depth limit caused
    // the refusal.
    EXPECT_EQ(s.error().text.rfind("could not parse the decrypted secrets: nesting deeper than", 0), 0u) << s.error().text;
}

class SecretsStore : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedHome scoped{home.path()};
    test::ScopedEnv no_file{"KELVRA_SECRETS_FILE", std::nullopt};
};

TEST_F(SecretsStore, round_trip_with_fresh_nonce_in_private_files) {
    // No store yet is a successful read without a value, which callers can tell from a store that
    // fails to open.
    auto none = read_secrets();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    Secrets s{"ksk_one", "dvk_two", "tok"};
    ASSERT_TRUE(write_secrets(s).ok());
    std::string path = home / ".local/share/kelvra-dunvik/secrets.enc";
    EXPECT_EQ(*secrets_path(), path);
    std::string first = test::read_text(path);
    ASSERT_TRUE(write_secrets(s).ok());
    std::string second = test::read_text(path);
    // Equal secrets must give different bytes, because each write takes a new nonce; reusing one
    // under the same key would break the encryption.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("ksk_one"), std::string::npos);
    // Only the owner may read or write the file or enter its folder.
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_EQ(test::file_mode(parent_path(path)), 0700u);

    auto back = read_secrets();
    ASSERT_TRUE(back.ok()) << back.error().text;
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->s1, "ksk_one");
    EXPECT_EQ((*back)->s2, "dvk_two");
    EXPECT_EQ((*back)->s3, "tok");
}

TEST_F(SecretsStore, path_setting_and_damaged_store) {
    {
        // An empty setting counts as unset and must not be used as a path.
        test::ScopedEnv empty{"KELVRA_SECRETS_FILE", ""};
        EXPECT_EQ(*secrets_path(), home / ".local/share/kelvra-dunvik/secrets.enc");
    }
    test::ScopedEnv custom{"KELVRA_SECRETS_FILE", home / "elsewhere/store.bin"};
    // The folder elsewhere does not exist yet, so writing the store has to create it.
    ASSERT_TRUE(write_secrets({"a", "b", std::nullopt}).ok());
    std::string bytes = test::read_text(home / "elsewhere/store.bin");
    // The third byte from the end lies inside the 16-byte tag, so the header checks still pass and
    // only decryption fails.
    bytes[bytes.size() - 3] ^= 0x40;
    ASSERT_TRUE(write_file_atomic(home / "elsewhere/store.bin", bytes).ok());
    auto r = read_secrets();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("could not decrypt the secrets blob: ", 0), 0u);
}

}  // namespace
}  // namespace kd
