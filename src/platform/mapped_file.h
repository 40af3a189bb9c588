// Reading the bytes of a loaded object's own file-backed data with pread, not
// through its mapping. Touching one byte of a mapping makes the whole page-cache
// folio around it resident in this process, and with large folios that is up
// to megabytes for a few kilobytes read: the embedded front end would count
// several megabytes against the window's memory for the handful of files a
// start serves. A read lands in the page cache only. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"

namespace kd {

class MappedFileSpan {
public:
    // The file behind `size` bytes at `data`, when they lie in the file-backed
    // part of a loaded object and the file open under that object's name is
    // still the one mapped (an update may have renamed another over it).
    static Result<std::unique_ptr<MappedFileSpan>> open(const void* data, std::size_t size);
    ~MappedFileSpan();
    MappedFileSpan(const MappedFileSpan&) = delete;
    MappedFileSpan& operator=(const MappedFileSpan&) = delete;

    // `n` bytes from `at` within the span.
    Result<std::string> read(std::size_t at, std::size_t n) const;

private:
    MappedFileSpan(int fd, std::uint64_t offset, std::size_t size) : m_fd(fd), m_offset(offset), m_size(size) {}
    int m_fd;
    std::uint64_t m_offset;
    std::size_t m_size;
};

}  // namespace kd
