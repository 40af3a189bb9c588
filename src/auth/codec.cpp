#include "auth/codec.h"

namespace kd::auth_detail {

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
