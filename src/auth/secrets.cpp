/*
 * Keeps two keys and an optional login token in one encrypted file that is tied to this machine.
 * Writing turns the values into JSON, seals them under the cached key with a new random nonce and
 * stores the blob; reading runs the steps backwards and tells a missing store apart from one that
 * cannot be opened. The key comes from the machine id and the salt label, so a store copied to a
 * machine with another id does not open there. Key and machine id sit in function-local statics,
 * while the file path is worked out anew on each call.
 */
#include "auth/secrets.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "lib/setup_hooks.h"
#include "platform/json_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/runtime.h"

namespace kd {

namespace {

constexpr std::string_view magic = "QVRB";
constexpr std::uint8_t version = 1;
// 4 magic bytes, 1 version byte and the 12-byte nonce make 17, the offset where the ciphertext
// starts. With the 16-byte tag, the shortest blob accepted is 33 bytes, which holds an empty
// plaintext.
constexpr std::size_t header_len = 17;
constexpr std::size_t tag_len = 16;
// Part of the format, like the salt and the hash: another count derives another key, and stores
// already written would no longer open.
constexpr int pbkdf2_rounds = 200000;

// Takes the oldest error queued on this thread, then drops the rest so that a later failure is not
// reported with leftovers from this one.
std::string openssl_error_text(const char* fallback) {
    unsigned long e = ERR_get_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// The salt label is a setting (KELVRA_SECRETS_SALT); its default is the value
// the portal seals with.
std::string secrets_salt() {
    const char* v = std::getenv("KELVRA_SECRETS_SALT");
    if (v && *v) return v;
    return std::string(default_secrets_salt);
}

// Linux counterpart of the MachineGuid registry value: the systemd/dbus machine id.
Result<std::string> read_machine_id() {
    // Holds only the latest failure: when the first file is empty and the second is missing, the
    // error speaks of the second.
    std::string last_error = "no machine id file";
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto r = read_file(p);
        if (!r) {
            last_error = r.error().text;
            continue;
        }
        // The id goes into the key byte for byte, so a trailing newline left in place would give a
        // different key.
        std::string id = trim(lossy_utf8(*r));
        if (!id.empty()) return id;
        last_error = std::string(p) + " is empty";
    }
    return make_error("could not read MachineGuid: " + last_error);
}

}  // namespace

std::optional<std::string> secrets_path() {
    const char* v = std::getenv("KELVRA_SECRETS_FILE");
    // A setting that is not valid UTF-8 is passed over like an empty one, and the default location
    // is used.
    if (v && *v && is_valid_utf8(v)) return std::string(v);
    auto dir = local_data_dir();  // ~/.local/share stands for the local application-data folder
    if (!dir) return std::nullopt;
    return *dir + "/kelvra-dunvik/secrets.enc";
}

Result<std::string> machine_id() {
    // Initialised once even when several threads arrive together: the others wait for the first,
    // then get copies of its result.
    static const Result<std::string> cached = read_machine_id();
    return cached;
}

std::array<std::uint8_t, 32> derive_secrets_key(std::string_view id, std::string_view salt) {
    std::array<std::uint8_t, 32> key{};
    // PKCS5_PBKDF2_HMAC fails only on allocation failure; the key stays zero then
    // and every decryption fails, which is the safe outcome.
    PKCS5_PBKDF2_HMAC(id.data(), static_cast<int>(id.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), pbkdf2_rounds, EVP_sha256(), static_cast<int>(key.size()),
                      key.data());
    return key;
}

Result<std::array<std::uint8_t, 32>> secrets_key() {
    // The salt setting is read inside this one-time step, so a change to the environment later in
    // the process does not reach the key.
    static const Result<std::array<std::uint8_t, 32>> cached = []() -> Result<std::array<std::uint8_t, 32>> {
        auto id = machine_id();
        if (!id) return id.error();
        return derive_secrets_key(*id, secrets_salt());
    }();
    return cached;
}

void prepare_secrets_key_at_setup() {
    // 200,000 rounds take 50 ms and more: only worth it when a store exists,
    // whose first read (the session at start) would otherwise pay them.
    auto path = secrets_path();
    // With an error_code the check does not throw on a file system error; a path that cannot be
    // examined counts as having no store.
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) return;
    // The task's result is dropped because the run fills the static in secrets_key. A reader that
    // arrives meanwhile waits for it instead of deriving the key a second time.
    blocking_pool().submit([] { (void)secrets_key(); });
}

// Builds header, ciphertext and tag in one buffer. A nonce must not repeat under the same key,
// because GCM then loses both secrecy and protection against forgery; write_secrets draws a new
// one for each call.
Result<std::string> seal_with_key(const std::array<std::uint8_t, 32>& key, std::string_view plaintext,
                                  const std::array<std::uint8_t, 12>& nonce) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out;
    out.append(magic);
    out.push_back(static_cast<char>(version));
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // GCM ciphertext is as long as its plaintext, so the final size is known: 100 bytes give 17 +
    // 100 + 16 = 133, with the tag at offset 117. The resize comes before ct is taken, since
    // growing the string later could move its buffer.
    out.resize(header_len + plaintext.size() + tag_len);
    int len = 0;
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + header_len);
    // No nonce length is set because 12 bytes is the GCM default. The tag exists only after the
    // final step, so it is fetched last.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), ct + plaintext.size()) != 1)
        return make_error("could not encrypt the secrets blob: " + openssl_error_text("encryption failed"));
    return out;
}

Result<std::string> open_with_key(const std::array<std::uint8_t, 32>& key, std::string_view blob) {
    if (blob.size() <= header_len + tag_len - 1) return make_error("the secrets blob is truncated");
    if (blob.substr(0, 4) != magic) return make_error("the secrets blob has an unknown magic");
    auto ver = static_cast<std::uint8_t>(blob[4]);
    if (ver != version)
        return make_error("the secrets blob is version " + std::to_string(ver) +
                          " but this build only understands version 1");
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 5);
    // Cannot wrap below zero, because the length check above leaves at least 33 bytes.
    std::size_t n = blob.size() - header_len - tag_len;
    const auto* ct = reinterpret_cast<const unsigned char*>(blob.data() + header_len);
    // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while the blob is a read-only
    // view.
    std::string tag(blob.substr(header_len + n));
    std::string plain(n, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    auto* pt = reinterpret_cast<unsigned char*>(plain.data());
    // The tag check inside EVP_DecryptFinal_ex is constant-time (CRYPTO_memcmp).
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
        // EVP_DecryptUpdate writes its output before the tag has been verified, so those
        // unauthenticated bytes are wiped and not returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        return make_error("could not decrypt the secrets blob: " + openssl_error_text("authentication failed"));
    }
    return plain;
}

Result<std::string> open_secrets_blob(std::string_view blob) {
    // Length, magic and version are judged before the key is needed.
    if (blob.size() <= header_len + tag_len - 1) return make_error("the secrets blob is truncated");
    if (blob.substr(0, 4) != magic) return make_error("the secrets blob has an unknown magic");
    if (static_cast<std::uint8_t>(blob[4]) != version)
        return make_error("the secrets blob is version " + std::to_string(static_cast<std::uint8_t>(blob[4])) +
                          " but this build only understands version 1");
    // Coming after the checks, this lets a damaged blob be reported as such even where the machine
    // id cannot be read.
    auto key = secrets_key();
    if (!key) return key.error();
    return open_with_key(*key, blob);
}

std::string secrets_to_json(const Secrets& s) {
    Json j = Json::object();
    j["s1"] = s.s1;
    j["s2"] = s.s2;
    // A missing s3 is written as null, which parse_secrets reads the same way as an absent member.
    j["s3"] = s.s3 ? Json(*s.s3) : Json(nullptr);
    return j.dump();
}

// s1 and s2 must be present as strings, though they may be empty. Members with other names are
// ignored.
Result<Secrets> parse_secrets(std::string_view plaintext) {
    const std::string prefix = "could not parse the decrypted secrets: ";
    auto parsed = parse_json(plaintext);
    if (!parsed) return make_error(prefix + parsed.error().text);
    const Json& j = *parsed;
    if (!j.is_object()) return make_error(prefix + invalid_type(j, "struct Secrets"));
    Secrets s;
    for (const char* k : {"s1", "s2"}) {
        auto it = j.find(k);
        if (it == j.end()) return make_error(prefix + missing_field(k));
        if (!it->is_string()) return make_error(prefix + invalid_type(*it, "a string"));
        (std::string_view(k) == "s1" ? s.s1 : s.s2) = it->get<std::string>();
    }
    if (auto it = j.find("s3"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return make_error(prefix + invalid_type(*it, "a string"));
        s.s3 = it->get<std::string>();
    }
    return s;
}

Result<std::optional<Secrets>> read_secrets() {
    auto path = secrets_path();
    if (!path) return std::optional<Secrets>{};
    std::error_code ec;
    // Only a clear answer that the file is absent counts as no store. When the check itself fails,
    // the read below goes ahead and supplies the error text.
    if (!std::filesystem::exists(*path, ec) && !ec) return std::optional<Secrets>{};
    auto bytes = read_file(*path);
    if (!bytes) {
        // The file may have been removed between the check and the read; that too means no store,
        // not an error.
        if (!std::filesystem::exists(*path, ec)) return std::optional<Secrets>{};
        return make_error("could not read the secrets blob: " + bytes.error().text);
    }
    auto plain = open_secrets_blob(*bytes);
    if (!plain) return plain.error();
    auto s = parse_secrets(*plain);
    // Wiped before the parse result is judged, so the decrypted text is cleared on both outcomes.
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!s) return s.error();
    return std::optional<Secrets>(std::move(*s));
}

// Key, nonce, sealing and path are settled before the disk is written, so a failure in one of them
// leaves an existing store as it was.
Result<void> write_secrets(const Secrets& secrets) {
    std::string plain = secrets_to_json(secrets);
    auto key = secrets_key();
    if (!key) return key.error();
    std::array<std::uint8_t, 12> nonce{};
    if (auto r = os_random_bytes(nonce.data(), nonce.size()); !r)
        return make_error("could not generate the encryption nonce: " + r.error().text);
    auto blob = seal_with_key(*key, plain, nonce);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!blob) return blob.error();
    auto path = secrets_path();
    if (!path) return make_error("could not resolve a local-data dir for the secrets blob");
    std::string dir = parent_path(*path);
    KD_TRY_VOID(create_dirs(dir, 0700));
    // Our own folder is kept private even when another part created it first.
    if (!std::getenv("KELVRA_SECRETS_FILE") || !*std::getenv("KELVRA_SECRETS_FILE")) {
        // A folder chosen through the setting keeps its permissions. A failed change here is
        // ignored and the store is still written.
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
    }
    return write_file_atomic(*path, *blob, 0600);
}

}  // namespace kd
