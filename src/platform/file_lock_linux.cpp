/*
 * Ties an flock lock to one open descriptor: closing it, on destruction or when another lock is
 * moved in, releases the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kd {

Result<FileLock> FileLock::acquire(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return Error(std::strerror(e));
    }
    return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    // Guards against a self-move, which would otherwise release the lock.
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace kd
