/*
 * Converts bytes to base64 text and back, with one alphabet string that also generates the decode
 * table, so the two directions cannot disagree. The encoder sizes its output first and fills it
 * through a pointer. The decoder runs whole quads through a plain loop and leaves the last one to
 * four bytes to a second pass that checks padding, length and leftover bits. A failed decode
 * returns an Error and drops the bytes built so far.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace kd {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot be mistaken for a symbol, whose values run from 0 to 63.
constexpr std::uint8_t k_invalid = 0xff;
constexpr unsigned char k_pad = '=';

// Built at compile time with an entry for every byte value, so lookups need no range check. "="
// stays invalid here, which makes the quad loop refuse padding before the last quad.
constexpr std::array<std::uint8_t, 256> k_decode = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = k_invalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = i;
    return t;
}();

// The byte appears as a decimal number: a line break at offset 4 gives "Invalid symbol 10, offset
// 4."
Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Written in place: file reads of many MiB pass through here.
    std::string out(base64_encoded_len(bytes.size()), '\0');
    char* o = out.data();
    // Unsigned, so that bytes from 0x80 up do not sign-extend into the neighbouring bits.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        o[0] = k_alphabet[n >> 18 & 63];
        o[1] = k_alphabet[n >> 12 & 63];
        o[2] = k_alphabet[n >> 6 & 63];
        o[3] = k_alphabet[n & 63];
        o += 4;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // "M" (0x4d) becomes 0x4d0000, whose top two groups are 19 and 16, giving "TQ==".
        std::uint32_t n = std::uint32_t{in[i]} << 16;
        o[0] = k_alphabet[n >> 18 & 63];
        o[1] = k_alphabet[n >> 12 & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (rest == 2) {
        std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
        o[0] = k_alphabet[n >> 18 & 63];
        o[1] = k_alphabet[n >> 12 & 63];
        o[2] = k_alphabet[n >> 6 & 63];
        o[3] = '=';
    }
    return out;
}

// Every quad but the last must be four symbols; the last quad carries the
// padding rules. Faults are reported in the order a reader meets them, except
// that a stray trailing byte (typically a line break) is named first.
Result<std::string> base64_decode(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // For "TWFu" plus a line break this names byte 10 at offset 4; a valid symbol or "=" here
    // falls through to the checks below.
    if (rem == 1) {
        unsigned char last = byte(len - 1);
        if (last != k_pad && k_decode[last] == k_invalid) return invalid_symbol(len - 1, last);
    }
    std::size_t body = len - rem;
    // Holds back a full last quad, since it may carry padding: length 8 gives body 4, and length 6
    // also gives 4 with two bytes left over.
    if (rem == 0) body = body >= 4 ? body - 4 : 0;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = k_decode[byte(i + k)];
            if (v == k_invalid) return invalid_symbol(i + k, byte(i + k));
            n = n << 6 | v;
        }
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8 & 0xff));
        out.push_back(static_cast<char>(n & 0xff));
    }

    // The last one to four bytes.
    std::size_t morsels = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        unsigned char b = byte(body + k);
        if (b == k_pad) {
            // Padding may only follow two or three symbols of the quad.
            if (k < 2) return invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // The fault is laid on the first "=", not on the symbol after it: "TQ=A" reports byte 61
        // at offset 2.
        if (pads > 0) return invalid_symbol(body + first_pad, k_pad);
        std::uint8_t v = k_decode[b];
        if (v == k_invalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        // Packs symbols from the top bit down, with shifts 26, 20, 14 and 8.
        bits |= static_cast<std::uint32_t>(v) << (26 - 6 * morsels);
        ++morsels;
    }
    // A lone symbol holds six bits, less than a byte: "TWFuT" reports length 5. Empty input passes
    // and decodes to nothing.
    if (len > 0 && morsels < 2) return Error("Invalid input length: " + std::to_string(body + morsels));
    // Padding is mandatory, so "TQ" without "==" ends here.
    if ((pads + morsels) % 4 != 0) return Error("Invalid padding");
    std::size_t tail_bytes = morsels * 6 / 8;
    // Selects the bits below the decoded bytes, which must be zero so that each byte string has
    // one accepted encoding. "TR==" yields one byte but leaves 0x00100000 set, so symbol 82 at
    // offset 1 is refused.
    std::uint32_t mask = tail_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((bits & mask) != 0) {
        return Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                     std::to_string(body + morsels - 1) + ".");
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>(bits >> (24 - 8 * k) & 0xff));
    return out;
}

}  // namespace kd
