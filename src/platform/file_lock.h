// An exclusive advisory lock on a file, held across processes for the life of
// the object (flock). Several threads of one process serialise too, since each
// lock opens the file afresh.
#pragma once

#include <string>

#include "platform/result.h"

namespace kd {

class FileLock {
public:
    // Blocks until the lock is held; the file is created (0600) when missing.
    static Result<FileLock> acquire(const std::string& path);
    FileLock() = default;
    FileLock(FileLock&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace kd
