/*
 * Encodes form fields and trims Unicode white space. The encoder works byte by byte, so its output
 * is plain ASCII whatever the input holds. The trimmer decodes one character at a time from each
 * end and stops at the first that does not decode or is not white space.
 */
#include "auth/codec.h"

namespace kd::auth_detail {

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto enc = [](std::string_view s) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string o;
        // Unsigned, because a negative char would make c >> 4 an index outside the hex table.
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '*')
                o.push_back(static_cast<char>(c));
            else if (c == ' ')
                o.push_back('+');
            else {
                // High half first: the two UTF-8 bytes C3 A9 become %C3%A9.
                o.push_back('%');
                o.push_back(hex[c >> 4]);
                o.push_back(hex[c & 15]);
            }
        }
        return o;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        // Empty only before the first field, as each field adds at least its "=".
        if (!out.empty()) out.push_back('&');
        out += enc(k) + "=" + enc(v);
    }
    return out;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes; 0 length when the
// bytes there are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    // Keeps the lead byte's payload bits. For E2 80 89 the mask is 0x0F, giving 0x2, then 0x80,
    // then 0x2009, a thin space.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return {cp, len};
}

}  // namespace

std::string trim_unicode(std::string_view s) {
    // Leading: decode forward while the characters are white space.
    std::size_t start = 0;
    while (start < s.size()) {
        auto [cp, len] = decode_at(s, start);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    // Trailing: step back to each character's first byte.
    std::size_t end = s.size();
    while (end > start) {
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
        auto [cp, len] = decode_at(s, lead);
        // A character that ends before `end` has stray continuation bytes behind it; trimming
        // stops there and keeps them.
        if (len == 0 || lead + len != end || !is_white_space(cp)) break;
        end = lead;
    }
    return std::string(s.substr(start, end - start));
}

}  // namespace kd::auth_detail
