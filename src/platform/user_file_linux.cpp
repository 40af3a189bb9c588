#include "platform/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace kd {

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

Result<std::string> follow_links_local(const std::string& path) {
    std::string cur = path;
    // The kernel's own bound on a chain of links.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
        if (n < 0) return Error(sys_error(errno));
        std::string to(buf.data(), static_cast<std::size_t>(n));
        if (to.empty() || to.front() == '/') cur = to;
        else cur = join_path(parent_path(cur), to);
    }
    return Error(sys_error(ELOOP));
}

Result<std::string> file_identity_local(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string(absent_identity);
        return Error(sys_error(errno));
    }
    if (S_ISDIR(st.st_mode)) return Error(sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular_file_text));
    return file_identity_text(st);
}

Result<std::string> write_user_file_local(const std::string& path, std::string_view bytes, const UserFileOptions& opts) {
    const std::string parent = parent_path(path);
    if (opts.expect_identity) {
        // A save of what was read lands where it was read, or nowhere: a
        // folder made again would hold this one file while the folder the
        // user renamed keeps the old text.
        struct stat dir{};
        if (!parent.empty() && (::stat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)))
            return Error(std::string(folder_missing_text));
    } else if (opts.make_parents && !parent.empty()) {
        KD_TRY_VOID(create_dirs(parent, 0777));
    }
    auto dest = follow_links_local(path);
    if (!dest) return std::move(dest).error();

    unsigned mode = new_file_mode();
    bool keep_owner = false;
    struct stat st{};
    std::string current(absent_identity);
    if (::stat(dest->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error(sys_error(EISDIR));
        // A FIFO or device is not replaced by a regular file of the same name.
        if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular_file_text));
        if (opts.exclusive) return Error(sys_error(EEXIST));
        mode = st.st_mode & 07777u;
        keep_owner = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
        current = file_identity_text(st);
    } else {
        if (opts.expect_identity && errno != ENOENT && errno != ENOTDIR) return Error(sys_error(errno));
        struct stat ref{};
        if (!opts.mode_of.empty() && ::stat(opts.mode_of.c_str(), &ref) == 0 && S_ISREG(ref.st_mode))
            mode = ref.st_mode & 07777u;
    }
    if (opts.expect_identity && *opts.expect_identity != any_identity && current != *opts.expect_identity)
        return Error(std::string(file_changed_text));
    mode &= opts.max_mode;

    // A short name of its own, not the file's name plus a suffix: a name near
    // the file system's limit still leaves room for it.
    std::string tmpl = join_path(parent_path(*dest), ".kd-tmp-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(sys_error(errno));
    auto fail = [&](int e) -> Result<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(name.data());
        return Error(sys_error(e));
    };
    // Owner before mode: a change of owner clears the set-id bits. Only a
    // privileged process may give a file away; for others the old owner is
    // theirs already or cannot be kept.
    if (keep_owner && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (int e = write_all_fd(fd, bytes)) return fail(e);
    if (::fsync(fd) != 0) return fail(errno);
    // The written file's identity; the rename below keeps it (same inode, same time).
    struct stat written{};
    if (::fstat(fd, &written) != 0) return fail(errno);
    int c = ::close(fd);
    fd = -1;
    if (c != 0) return fail(errno);
    if (opts.exclusive) {
        // link() refuses an existing name where rename() would replace it.
        if (::link(name.data(), dest->c_str()) != 0) return fail(errno);
        ::unlink(name.data());
        return file_identity_text(written);
    }
    if (::rename(name.data(), dest->c_str()) != 0) return fail(errno);
    return file_identity_text(written);
}

Result<std::uint64_t> allocated_bytes_local(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Error(sys_error(errno));
    if (S_ISDIR(st.st_mode)) return Error(sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular_file_text));
    return static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

Result<std::uint64_t> free_bytes_local(const std::string& folder) {
    struct statvfs vfs{};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0) return Error(sys_error(errno));
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace {

// Copies [from, to) of `in` to the same place in `out`: in the kernel where
// it can, else through a buffer.
int copy_range(int in, int out, off_t from, off_t to) {
    bool kernel = true;
    std::vector<char> buf;
    while (from < to) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, off_t(1) << 30));
        if (kernel) {
            off_t src = from, dst = from;
            ssize_t n = ::copy_file_range(in, &src, out, &dst, want, 0);
            if (n > 0) {
                from += n;
                continue;
            }
            if (n == 0) return EIO;  // the file shrank under the copy
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
            kernel = false;
            buf.resize(1 << 20);
        }
        ssize_t r = ::pread(in, buf.data(), std::min(want, buf.size()), from);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return EIO;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(r));
        while (!chunk.empty()) {
            ssize_t w = ::pwrite(out, chunk.data(), chunk.size(), from);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            chunk.remove_prefix(static_cast<std::size_t>(w));
            from += w;
        }
    }
    return 0;
}

}  // namespace

Result<void> copy_file_local(const std::string& src, const std::string& dest, bool replace) {
    struct stat st{};
    auto opened = open_regular_file(src, &st);
    if (!opened) return std::move(opened).error();
    int in = *opened;
    auto fail_in = [&](Error e) -> Result<void> {
        ::close(in);
        return e;
    };
    if (S_ISDIR(st.st_mode)) return fail_in(Error(sys_error(EISDIR)));

    // What the copy takes is what the source takes: its data, not its holes.
    // A file it replaces gives its own room back as it is emptied.
    std::uint64_t need = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    std::uint64_t room = 0;
    struct stat old{};
    bool had = ::stat(dest.c_str(), &old) == 0;
    if (had && !S_ISREG(old.st_mode))
        return fail_in(Error(S_ISDIR(old.st_mode) ? sys_error(EISDIR) : std::string(not_regular_file_text)));
    if (had && replace) room += static_cast<std::uint64_t>(old.st_blocks) * 512u;
    auto free = free_bytes_local(parent_path(dest));
    if (free && need > *free + room) return fail_in(Error(std::string(no_room_text)));

    // O_NONBLOCK: a FIFO put there meanwhile fails the open (no reader)
    // instead of waiting for one.
    // Emptied only once it is known not to be the source itself (a file copied
    // into its own folder), which O_TRUNC would have wiped before a byte was read.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (replace ? 0 : O_EXCL);
    int out = ::open(dest.c_str(), flags, st.st_mode & 07777u);
    if (out < 0) return fail_in(Error(sys_error(errno)));
    auto fail = [&](int e) -> Result<void> {
        ::close(out);
        ::unlink(dest.c_str());  // no partial copy is left to pass for the file
        return fail_in(Error(sys_error(e)));
    };
    struct stat made{};
    if (::fstat(out, &made) != 0) return fail(errno);
    if (!S_ISREG(made.st_mode)) {
        ::close(out);
        return fail_in(Error(std::string(not_regular_file_text)));
    }
    if (made.st_dev == st.st_dev && made.st_ino == st.st_ino) {
        ::close(out);
        return fail_in(Error(sys_error(EEXIST)));
    }
    if (replace && ::ftruncate(out, 0) != 0) return fail(errno);
    // Only the parts that hold data: SEEK_DATA finds each, SEEK_HOLE its end.
    const off_t size = st.st_size;
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = at;                // no hole support: all of it
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (int e = copy_range(in, out, data, hole)) return fail(e);
        at = hole;
    }
    // The size sets a trailing hole; the mode is the source's, as the
    // system's own copy gives it (also when a file was replaced).
    if (::ftruncate(out, size) != 0) return fail(errno);
    if (::fchmod(out, st.st_mode & 07777u) != 0) return fail(errno);
    if (::close(out) != 0) {
        out = -1;
        ::unlink(dest.c_str());
        return fail_in(Error(sys_error(errno)));
    }
    ::close(in);
    return {};
}

}  // namespace kd
