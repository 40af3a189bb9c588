// The operating system's cryptographic random source (getrandom on Linux).
// Callable from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace kd {

// Fills `len` bytes; the error is the system's text.
Result<void> os_random_bytes(void* buf, std::size_t len);

// `bytes` random bytes as lower-case hex (twice as many characters), for
// names and tokens.
inline Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (auto r = os_random_bytes(raw.data(), raw.size()); !r) return std::move(r).error();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace kd
