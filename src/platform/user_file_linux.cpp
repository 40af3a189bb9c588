#include "platform/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<void> write_user_file_local(const std::string& path, std::string_view bytes, const UserFileOptions& opts) {
    if (auto parent = parent_path(path); opts.make_parents && !parent.empty()) KD_TRY_VOID(create_dirs(parent, 0777));
    auto dest = follow_links_local(path);
    if (!dest) return std::move(dest).error();

    unsigned mode = new_file_mode();
    bool keep_owner = false;
    struct stat st{};
    if (::stat(dest->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error(sys_error(EISDIR));
        if (opts.exclusive) return Error(sys_error(EEXIST));
        if (S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777u;
            keep_owner = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
        }
    } else if (!opts.mode_of.empty()) {
        struct stat ref{};
        if (::stat(opts.mode_of.c_str(), &ref) == 0 && S_ISREG(ref.st_mode)) mode = ref.st_mode & 07777u;
    }
    mode &= opts.max_mode;

    // A short name of its own, not the file's name plus a suffix: a name near
    // the file system's limit still leaves room for it.
    std::string tmpl = join_path(parent_path(*dest), ".kd-tmp-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(sys_error(errno));
    auto fail = [&](int e) -> Result<void> {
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
    int c = ::close(fd);
    fd = -1;
    if (c != 0) return fail(errno);
    if (opts.exclusive) {
        // link() refuses an existing name where rename() would replace it.
        if (::link(name.data(), dest->c_str()) != 0) return fail(errno);
        ::unlink(name.data());
        return {};
    }
    if (::rename(name.data(), dest->c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace kd
