#include "auth/codec.h"

#include <array>

namespace kd::auth_detail {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

Result<std::string> base64_decode_strict(std::string_view s) {
    if (s.size() % 4 != 0) return make_error("invalid length " + std::to_string(s.size()));
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int pad = 0;
        std::array<int, 4> v{};
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0 || (v[k] = value_of(c)) < 0)
                return make_error("invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                                  std::to_string(i + k));
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
            return make_error("invalid last symbol, offset " + std::to_string(i + 3 - pad));
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

std::string base64_encode(std::string_view b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(b[i]) << 16;
        if (i + 1 < b.size()) n |= static_cast<unsigned char>(b[i + 1]) << 8;
        if (i + 2 < b.size()) n |= static_cast<unsigned char>(b[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < b.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto enc = [](std::string_view s) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string o;
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '*')
                o.push_back(static_cast<char>(c));
            else if (c == ' ')
                o.push_back('+');
            else {
                o.push_back('%');
                o.push_back(hex[c >> 4]);
                o.push_back(hex[c & 15]);
            }
        }
        return o;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out.push_back('&');
        out += enc(k) + "=" + enc(v);
    }
    return out;
}

}  // namespace kd::auth_detail
