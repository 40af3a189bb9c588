/*
 * Rebuilds the argument list from /proc/self/cmdline, where a NUL byte ends each argument.
 */
#include "platform/self.h"

#include <fstream>
#include <iterator>

namespace kd {

std::vector<std::string> current_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace kd
