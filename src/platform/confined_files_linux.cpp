/*
 * Walks from a root folder through named subfolders, writes the bytes under a temporary name in
 * the last one, then moves that file to the first free final name. Each step works relative to the
 * descriptor opened by the step before, so renaming or swapping a folder already passed does not
 * redirect the rest. Once the temporary file exists, the error returns unlink it.
 */
#include "platform/confined_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"

namespace kd {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Sole owner of a descriptor, closed on destruction; -1 means it holds none.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// If no random text is available the suffix is fixed; a clash then fails at O_EXCL instead of
// overwriting.
std::string temp_name() { return ".kd-upload-" + random_hex(6).value_or(std::string(12, '0')); }

// Opens (making it when missing) one folder below `parent`, never through a link.
Result<Fd> open_folder(int parent, const std::string& name) {
    // The first round may find the folder missing and make it; the second opens it. EEXIST from
    // mkdirat means someone else made it meanwhile, and the second open still refuses a link.
    for (int round = 0; round < 2; ++round) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        int err = errno;
        // A link and a plain file can both end up here, so the entry itself is examined to tell
        // them apart. The errno saved above survives that call.
        if (err == ELOOP || err == ENOTDIR) {
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Error(std::string(confined_through_link) + name);
            return Error(std::string(confined_dir_failed) + os_text(err));
        }
        if (err != ENOENT) return Error(std::string(confined_dir_failed) + os_text(err));
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
            return Error(std::string(confined_dir_failed) + os_text(errno));
    }
    // Reached when the folder was missing again on the second round.
    return Error(std::string(confined_dir_failed) + os_text(ENOENT));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may accept only part of the data, so the loop drops what was taken and goes on
        // with the rest.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string(confined_write_failed) + os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, so the final name is not given to data still waiting to be
    // written, and late write errors surface here.
    if (::fsync(fd) != 0) return Error(std::string(confined_write_failed) + os_text(errno));
    return {};
}

// Renames without replacing; where the file system cannot, a hard link does
// the same (it too fails on an existing name).
int place_without_replacing(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean the flag or the call is unsupported. Other codes go back to the caller, which
    // needs EEXIST to try the next name.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

}  // namespace

Result<std::string> write_new_file_beneath(const std::string& root, const std::vector<std::string>& folders,
                                           const std::function<std::string(unsigned)>& names, unsigned attempts,
                                           std::string_view bytes) {
    // The workspace folder itself is taken as recorded (it may be reached
    // through a link of the user's own making).
    std::error_code ec;
    // The result in ec is not examined: if the folder could not be made, the open below fails and
    // reports it.
    std::filesystem::create_directories(root, ec);
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Error(std::string(confined_dir_failed) + os_text(errno));
    std::string path = root;
    for (const auto& name : folders) {
        auto next = open_folder(dir.get(), name);
        if (!next) return std::move(next).error();
        // The assignment closes the parent, so a deep path does not pile up descriptors.
        dir = std::move(*next);
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
    }

    const std::string tmp = temp_name();
    {
        // O_EXCL refuses an existing entry of this name, and the enclosing block closes the file
        // before it is renamed.
        Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0) return Error(std::string(confined_write_failed) + os_text(errno));
        auto written = write_all(file.get(), bytes);
        if (!written) {
            ::unlinkat(dir.get(), tmp.c_str(), 0);
            return std::move(written).error();
        }
    }
    // Only a taken name moves on to the next one. With zero attempts nothing is placed and the
    // EEXIST error below is returned.
    for (unsigned i = 0; i < attempts; ++i) {
        std::string name = names(i);
        int err = place_without_replacing(dir.get(), tmp, name);
        if (err == 0) return path + (path.empty() || path.back() != '/' ? "/" : "") + name;
        if (err != EEXIST) {
            ::unlinkat(dir.get(), tmp.c_str(), 0);
            return Error(std::string(confined_write_failed) + os_text(err));
        }
    }
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Error(std::string(confined_write_failed) + os_text(EEXIST));
}

}  // namespace kd
