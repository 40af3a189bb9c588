// The encrypted secrets store (secrets.enc) and the sealed-blob format it
// shares with the portal: "QVRB", version 1, a 12-byte nonce, the AES-256-GCM
// ciphertext of {"s1","s2","s3"} and its 16-byte tag, under a key derived with
// PBKDF2-HMAC-SHA256 (200,000 rounds) from the machine identifier and a salt
// label. The machine id and the key are computed once per process (a failure is
// cached too). Blocking; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

struct Secrets {
    std::string s1;                 // agent CLI key
    std::string s2;                 // hosted-services product key
    std::optional<std::string> s3;  // portal login token
};

// The built-in salt label; the setting KELVRA_SECRETS_SALT (16 bytes) replaces it.
inline constexpr std::string_view default_secrets_salt = "kelvra-dunvik-v1";

// KELVRA_SECRETS_FILE when set and not empty, else
// ~/.local/share/kelvra-dunvik/secrets.enc (the local application-data folder).
std::optional<std::string> secrets_path();
// /etc/machine-id (the counterpart of the MachineGuid registry value), trimmed.
Result<std::string> machine_id();
Result<std::array<std::uint8_t, 32>> secrets_key();

Result<std::string> open_secrets_blob(std::string_view blob);
// Nothing when there is no store or no path.
Result<std::optional<Secrets>> read_secrets();
Result<void> write_secrets(const Secrets& secrets);

// Pieces shared with tests and the portal stand-in's vectors.
std::string secrets_to_json(const Secrets& s);
Result<Secrets> parse_secrets(std::string_view plaintext);
std::array<std::uint8_t, 32> derive_secrets_key(std::string_view machine_id, std::string_view salt);
Result<std::string> seal_with_key(const std::array<std::uint8_t, 32>& key, std::string_view plaintext,
                                  const std::array<std::uint8_t, 12>& nonce);
Result<std::string> open_with_key(const std::array<std::uint8_t, 32>& key, std::string_view blob);

}  // namespace kd
