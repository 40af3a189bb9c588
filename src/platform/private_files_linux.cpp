/*
 * Guards a per-user cache: it finds the cache folder, makes sure a folder is private, and reads
 * files whole or not at all. Folder creation is left to create_dirs, whose result is then examined
 * again under stricter rules. Reads make their checks on the open descriptor, so what was judged
 * is what is read.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace kd {

namespace {

std::string sys_text(int e) { return std::strerror(e); }

}  // namespace

std::optional<std::string> user_cache_dir() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x);
    if (auto h = profile_dir()) return *h + "/.cache";
    return std::nullopt;
}

Result<void> ensure_private_dir(const std::string& path) {
    if (auto made = create_dirs(path, 0700); !made) return made;
    struct stat st {};
    // create_dirs accepts a link that leads to a folder; lstat looks at the link itself, so the
    // next check refuses it.
    if (::lstat(path.c_str(), &st) != 0) return Error(sys_text(errno));
    if (!S_ISDIR(st.st_mode)) return Error(path + " is not a folder");
    if (st.st_uid != ::geteuid()) return Error(path + " belongs to another user");
    // Ours but opened up (an older run, a careless copy): close it again.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return Error(sys_text(errno));
    return {};
}

Result<std::string> read_file_no_follow(const std::string& path, std::size_t limit) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO,
    // which the type check then refuses.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Error(sys_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return Error(path + " is not a readable cache file");
    }
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::read(fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank, or a read error, leaves `off` short; a partial result is not returned.
    if (off != out.size()) return Error(path + " changed while it was read");
    return out;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // 3 s and 5 ns become 3000000005. A negative time would turn into a huge unsigned value, so it
    // stays 0.
    if (st.st_mtim.tv_sec >= 0)
        s.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return s;
}

}  // namespace kd
