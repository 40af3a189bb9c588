/*
 * Checks a minisign signature over a message against one public key. Both inputs are first brought
 * to plain file text, then split into lines and decoded from Base64. The key id is compared before
 * any cryptography, then the message signature is checked, and last the global signature that
 * covers the trusted comment. Success is returned only at the very end, and each earlier exit is
 * an error.
 */
#include "commands/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base64.h"
#include "platform/process.h"

namespace kd {

namespace {

// Both the key and the signature blob start with a two-byte algorithm tag and then this id, so the
// payload begins at byte 10.
constexpr std::size_t key_id_len = 8;

// Splits at line feeds and drops one carriage return before each, so CRLF files give the same
// lines. A final newline yields one more, empty line: "a\n" gives "a" and "". Empty text gives one
// empty line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// The file text itself, or the file text carried in Base64.
std::string file_text(std::string_view given) {
    std::string t = trim(given);
    if (t.rfind("untrusted comment:", 0) == 0) return t;
    // A bare key line may decode too, but its bytes do not start with the comment header, so it
    // falls through and is returned unchanged.
    if (auto decoded = base64_decode(t); decoded && decoded->rfind("untrusted comment:", 0) == 0) return *decoded;
    return t;
}

struct PublicKey {
    unsigned char id[key_id_len];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

Result<PublicKey> read_public_key(std::string_view given) {
    std::string text = file_text(given);
    auto lines = lines_of(text);
    // With a comment header the key is on the second line; without one the whole text is taken as
    // the key line.
    std::string line = lines.size() >= 2 && lines[0].rfind("untrusted comment:", 0) == 0 ? lines[1] : text;
    auto raw = base64_decode(trim(line));
    // The exact size, 2 + 8 + 32 = 42 bytes, is what keeps the two copies below within the decoded
    // data.
    if (!raw || raw->size() != 2 + key_id_len + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return Error("invalid minisign public key");
    PublicKey pk;
    std::memcpy(pk.id, raw->data() + 2, key_id_len);
    std::memcpy(pk.key, raw->data() + 2 + key_id_len, crypto_sign_PUBLICKEYBYTES);
    return pk;
}

}  // namespace

Result<void> minisign_verify(std::string_view message, std::string_view signature, std::string_view public_key) {
    // sodium_init may be called again and then returns 1, so only a negative value is a failure.
    if (sodium_init() < 0) return Error("the signature library could not start");
    auto pk = read_public_key(public_key);
    if (!pk) return std::move(pk).error();
    auto lines = lines_of(file_text(signature));
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind("trusted comment: ", 0) != 0)
        return Error("invalid minisign signature: not a signature file");
    auto sig = base64_decode(trim(lines[1]));
    if (!sig || sig->size() != 2 + key_id_len + crypto_sign_BYTES)
        return Error("invalid minisign signature: bad signature line");
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return Error("invalid minisign signature: unknown algorithm");
    // A different id gets its own message here, where the check below could only say that the
    // signature does not verify.
    if (std::memcmp(sig->data() + 2, pk->id, key_id_len) != 0)
        return Error("the signature was made with another key than the configured one");
    // Points into the decoded signature, which must stay alive and unchanged until the global
    // check has used it.
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + key_id_len);

    // "ED" signs the BLAKE2b-512 digest of the file, legacy "Ed" the file itself.
    int bad;
    if (alg == "ED") {
        // 64 bytes make it BLAKE2b-512; the size is an input of the hash, so another length would
        // give a different digest, not a shortened one.
        unsigned char digest[64];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, pk->key);
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), pk->key);
    }
    if (bad != 0) return Error("the package's signature does not verify");

    // The trusted comment is bound to the signature by the global signature.
    const std::string comment = lines[2].substr(std::strlen("trusted comment: "));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) return Error("invalid minisign signature: bad global signature");
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // "trusted comment: " prefix: for the comment "v1" that is 66 bytes. The algorithm tag and the
    // key id are not part of it.
    std::string signed_part(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    pk->key) != 0)
        return Error("the signature's trusted comment does not verify");
    return {};
}

}  // namespace kd
