#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kd {

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

Result<void> resize_pty(int control_fd, std::uint16_t rows, std::uint16_t cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(control_fd, TIOCSWINSZ, &ws) != 0) return Error(sys_error(errno));
    return {};
}

Result<PtyChild> spawn_in_pty(const ProcessCommand& cmd, std::uint16_t rows, std::uint16_t cols) {
    // Close-on-exec from the start: another thread's child must never inherit it.
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(sys_error(errno));
    auto fail = [fd](int err) -> Result<PtyChild> {
        ::close(fd);
        return Error(sys_error(err));
    };
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return fail(errno);
    char name[128];
    if (::ptsname_r(fd, name, sizeof name) != 0) return fail(errno);
    if (auto r = resize_pty(fd, rows, cols); !r) {
        ::close(fd);
        return std::move(r).error();
    }
    // The writer and reader wait with poll, so a child that stops reading can
    // never block the caller of a write.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);

    auto child = Child::spawn_in_terminal(cmd, name);
    if (!child) {
        ::close(fd);
        return std::move(child).error();
    }
    return PtyChild{fd, std::move(*child)};
}

}  // namespace kd
