/*
 * Fills a buffer by asking getrandom for the missing bytes until none are left.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace kd {

Result<void> os_random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(std::strerror(errno));
        }
        // A call may deliver fewer bytes than asked, so the next continues behind them.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kd
