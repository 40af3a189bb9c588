// Verification of minisign signatures (Ed25519 through libsodium) in the
// minisign file formats: the public-key file and the signature file with its
// trusted comment. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// `public_key` is the key line of a public-key file, the whole file, or the
// Base64 of the whole file (the form the application configuration keeps);
// `signature` likewise the signature file or its Base64. Both the signature of
// `message` and the global signature over the trusted comment must verify.
Result<void> minisign_verify(std::string_view message, std::string_view signature, std::string_view public_key);

}  // namespace kd
