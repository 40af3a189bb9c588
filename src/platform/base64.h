// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
//
// Encoding writes no line breaks. Decoding is strict: canonical padding only,
// no white space or line breaks, no stray bits in the last symbol; each fault
// has its own fixed text (below), which callers pass on unchanged.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// Length of the encoding of `n` bytes, padding included.
constexpr std::size_t base64_encoded_len(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace kd
