/*
 * Finds the user's folders from the environment and does the file work that other code builds on:
 * reads that refuse special files, atomic replacement, folder creation and path joining. The
 * whole-file and partial reads get their descriptor from open_regular_file and close it themselves
 * on success and failure alike. Writing goes to a temporary file in the target's folder, which is
 * renamed at the end and unlinked if a step fails. Failures travel as system text in a Result,
 * except in write_all_fd, which returns the bare errno.
 */
#include "platform/paths.h"

#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kd {

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A variable set to an empty string counts as unset, so the callers' fallbacks apply to it too.
std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> profile_dir() {
    if (auto h = env_nonempty("HOME")) return h;
    // The password database answers when HOME is unset or empty.
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::string> local_data_dir() {
    if (auto x = env_nonempty("XDG_DATA_HOME")) return x;
    if (auto h = profile_dir()) return *h + "/.local/share";
    return std::nullopt;
}

std::optional<std::string> roaming_data_dir() {
    if (auto x = env_nonempty("XDG_CONFIG_HOME")) return x;
    if (auto h = profile_dir()) return *h + "/.config";
    return std::nullopt;
}

std::string temp_dir() { return env_nonempty("TMPDIR").value_or("/tmp"); }

std::optional<std::string> current_exe() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the string takes its length from the return value.
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

Result<std::string> read_file(const std::string& path) {
    bool over = false;
    // One below SIZE_MAX because the bounded read adds 1 when it reserves, which must not wrap to
    // 0. No string grows past this limit, so `over` needs no look.
    return read_file_bounded(path, SIZE_MAX - 1, &over);
}

Result<int> open_regular_file(const std::string& path, struct stat* st_out) {
    // Judged before the open, so a FIFO or device is never opened at all;
    // judged again on what was opened, as the path may have changed between.
    auto judge = [](const struct stat& st) -> Result<void> {
        if (S_ISDIR(st.st_mode)) return Error(sys_error(EISDIR));
        if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular_file_text));
        return {};
    };
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Error(sys_error(errno));
    if (S_ISDIR(st.st_mode)) {
        // A folder opens and then fails its reads with EISDIR, as callers expect.
    } else if (auto ok = judge(st); !ok) {
        return std::move(ok).error();
    }
    // O_NONBLOCK: should the path have become a FIFO meanwhile, the open does
    // not wait for a writer (and the check below refuses it).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Error(sys_error(errno));
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Error(sys_error(e));
    }
    // A folder's descriptor is handed out as it is. A regular file is judged a second time and
    // then put back into blocking mode, as O_NONBLOCK was wanted for the open alone.
    if (!S_ISDIR(st.st_mode)) {
        if (auto ok = judge(st); !ok) {
            ::close(fd);
            return std::move(ok).error();
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (st_out) *st_out = st;
    return fd;
}

std::string file_identity_text(const struct stat& st) {
    char buf[128];
    // 5 bytes, modified at 12 s and 34 ns, inode 7 on device 1, give "f:5:12.000000034:7:1". The
    // nine-digit padding keeps 34 ns distinct from 340 ns.
    std::snprintf(buf, sizeof buf, "f:%llu:%lld.%09ld:%llu:%llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev));
    return buf;
}

Result<std::string> read_file_bounded(const std::string& path, std::size_t limit, bool* over) {
    struct stat st{};
    auto opened = open_regular_file(path, &st);
    if (!opened) return std::move(opened).error();
    int fd = *opened;
    std::string data;
    // Sized once from the file's length (it may still change while read).
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    char buf[65536];
    *over = false;
    // Reads until end of file instead of trusting st_size, so a file that grows, or one that
    // reports size 0 yet has contents, is still read.
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Error(sys_error(e));
        }
        if (r == 0) break;
        data.append(buf, static_cast<std::size_t>(r));
        // With a limit of 10, a 25-byte file arrives in one read, is cut to 10 and sets `over`. A
        // file of exactly 10 bytes passes this test and ends at the next read with `over` still
        // false.
        if (data.size() > limit) {
            *over = true;
            data.resize(limit);
            break;
        }
    }
    ::close(fd);
    return data;
}

Result<FilePart> read_file_part(const std::string& path, std::uint64_t offset, std::size_t count) {
    struct stat st{};
    auto opened = open_regular_file(path, &st);
    if (!opened) return std::move(opened).error();
    int fd = *opened;
    // Refused here and not left to pread, which is never called when `offset` lies at or past the
    // size.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Error(sys_error(EISDIR));
    }
    FilePart part;
    part.size = static_cast<std::uint64_t>(st.st_size);
    part.identity = file_identity_text(st);
    // Size 100, offset 90 and count 20 give 10 bytes. Testing the offset first keeps the
    // subtraction from wrapping; past the end the buffer stays empty and the loop below does not
    // run.
    if (offset < part.size) part.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, part.size - offset)));
    std::size_t got = 0;
    while (got < part.bytes.size()) {
        ssize_t r = ::pread(fd, part.bytes.data() + got, part.bytes.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Error(sys_error(e));
        }
        if (r == 0) break;  // the file shrank meanwhile
        got += static_cast<std::size_t>(r);
    }
    part.bytes.resize(got);
    ::close(fd);
    return part;
}

Result<void> create_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // "/a/b" is made as "/a", then "/a/b": the search starts after the previous slash, which
        // also skips a leading one, and the final npos makes substr return the whole path.
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        // EEXIST also comes back when a plain file has the name, so the stat after the loop
        // decides whether the result is a folder.
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Error(sys_error(errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Error(sys_error(errno));
    if (!S_ISDIR(st.st_mode)) return Error(sys_error(ENOTDIR));
    return {};
}

unsigned new_file_mode() {
    // /proc tells the mask without changing it; umask() itself can only be read
    // by setting it, which races with other threads creating files.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        // A mask of 022 gives 0666 & ~022 = 0644.
        if (found) return 0666u & ~mask;
    }
    // The lock keeps two callers apart: without it, one could read the other's temporary 022 as
    // the real mask and then leave it set for the process.
    static std::mutex m;
    std::lock_guard l(m);
    mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

int write_all_fd(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<std::size_t>(w);
    }
    return 0;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode, Durability durability) {
    // A short name of its own, not the target's name plus a suffix: a name near
    // the file system's limit still leaves room for it.
    std::string tmpl = join_path(parent_path(path), ".kd-tmp-XXXXXX");
    // mkostemp writes the chosen characters over the X's, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(sys_error(errno));
    auto fail = [&](int e) -> Result<void> {
        ::close(fd);
        ::unlink(name.data());
        return Error(sys_error(e));
    };
    // mkostemp creates the file as 0600; the requested mode is set before any contents go in.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (int e = write_all_fd(fd, bytes)) return fail(e);
    // The bytes reach the disk before the rename, so that a crash cannot leave the final name on a
    // file whose contents were never stored. Durability::plain skips this wait.
    if (durability == Durability::fsync && ::fsync(fd) != 0) return fail(errno);
    // `fail` is not used from here on, as it would close the descriptor a second time, and its
    // number may by then belong to another thread's file.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(name.data());
        return Error(sys_error(e));
    }
    // Both names are in one folder, as rename cannot move a file across file systems.
    if (::rename(name.data(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(name.data());
        return Error(sys_error(e));
    }
    return {};
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives an empty string, which join_path takes as the
// current folder by adding no slash.
std::string parent_path(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return std::string();
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string r(a);
    if (r.back() != '/') r.push_back('/');
    r.append(b);
    return r;
}

}  // namespace kd
