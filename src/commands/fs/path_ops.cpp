#include "commands/fs/fs.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "commands/fs/internal.h"
#include "platform/user_file.h"

namespace kd {

namespace stdfs = std::filesystem;
using namespace fs_detail;

namespace {

// The remote refusing forms test the destination first, then act on it.
std::string refuse_existing(const std::string& dest, const std::string& action) {
    return "if test -e " + shell_quote(dest) + "; then echo 'already exists' >&2; exit 1; else " + action + "; fi";
}

Result<void> remote_step(const Target& t, const std::string& line) {
    auto out = run_step(t, line);
    if (!out) return std::move(out).error();
    return {};
}

// The path a create, rename or copy gives its new entry: a ".." component would
// make the front end's "parent + name" reach outside the folder it meant. Dots
// inside a name ("Ghi chú....md") are the user's own.
Result<void> check_new_name(const std::string& path) {
    KD_TRY_VOID(check_path(path));
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    for (std::string_view rest = p; !rest.empty();) {
        auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return Error(std::string(name_has_dots));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    auto at = p.find_last_of('/');
    std::string_view name = at == std::string_view::npos ? p : p.substr(at + 1);
    if (name.empty() || name == ".") return Error(std::string(name_is_empty));
    return {};
}

}  // namespace

namespace fs_detail {

// A folder copied into itself would recurse until the path grows too long,
// leaving a deep pile of partial copies behind.
Result<void> refuse_copy_into_itself(const std::string& src, const std::string& dest) {
    std::error_code ec;
    auto s = stdfs::weakly_canonical(src, ec).string();
    if (ec) return {};
    auto d = stdfs::weakly_canonical(dest, ec).string();
    if (ec) return {};
    if (d == s || (d.size() > s.size() && d.compare(0, s.size(), s) == 0 && (s.back() == '/' || d[s.size()] == '/')))
        return Error("cannot copy a folder into itself: " + dest);
    return {};
}

}  // namespace fs_detail

Result<void> create_file_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_new_name(path));
    if (t.is_ssh()) return remote_step(t, refuse_existing(path, "touch -- " + shell_quote(path)));
    // "x": create-new, so an existing file is never truncated.
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) return os_error_result(std::error_code(errno, std::generic_category()));
    std::fclose(f);
    return {};
}

Result<void> create_dir_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_new_name(path));
    if (t.is_ssh()) return remote_step(t, "mkdir -- " + shell_quote(path));
    std::error_code ec;
    bool created = stdfs::create_directory(path, ec);
    if (ec) return os_error_result(ec);
    // create_directory is content with an existing folder; this command is not.
    if (!created) return os_error_result(std::error_code(EEXIST, std::generic_category()));
    return {};
}

Result<void> remove_path_on_target(const Target& t, const std::string& path) {
    KD_TRY_VOID(check_path(path));
    if (t.is_ssh()) return remote_step(t, "rm -rf -- " + shell_quote(path));
    std::error_code ec;
    auto st = stdfs::symlink_status(path, ec);
    if (ec) return os_error_result(ec);
    // A link is removed as one entry; what it points to is never touched.
    if (stdfs::is_directory(st)) stdfs::remove_all(path, ec);
    else stdfs::remove(path, ec);
    if (ec) return os_error_result(ec);
    return {};
}

Result<void> rename_path_on_target(const Target& t, const std::string& from, const std::string& to) {
    KD_TRY_VOID(check_path(from));
    KD_TRY_VOID(check_new_name(to));
    if (t.is_ssh())
        return remote_step(t, refuse_existing(to, "mv -- " + shell_quote(from) + " " + shell_quote(to)));
    std::error_code ec;
    if (stdfs::exists(to, ec)) return Error(std::string(destination_exists));
    stdfs::rename(from, to, ec);
    if (ec) return os_error_result(ec);
    return {};
}

Result<void> copy_path_on_target(const Target& t, const std::string& src, const std::string& dest) {
    KD_TRY_VOID(check_path(src));
    KD_TRY_VOID(check_new_name(dest));
    if (t.is_ssh()) {
        // cp keeps holes itself; a FIFO or device is refused as locally, and a
        // copy the free space cannot hold before cp writes any of it.
        std::string parent = remote_parent(dest);
        std::string line = remote_file_functions() + remote_fits_function() + "kd_regular " + shell_quote(src) +
                           " && kd_fits " + shell_quote(src) + " " + shell_quote(parent.empty() ? "." : parent) +
                           " && cp -r -- " + shell_quote(src) + " " + shell_quote(dest);
        return remote_step(t, refuse_existing(dest, line));
    }
    std::error_code ec;
    if (stdfs::exists(dest, ec)) return Error(std::string(destination_exists));
    auto st = stdfs::symlink_status(src, ec);
    if (ec) return os_error_result(ec);
    if (stdfs::is_directory(st)) {
        KD_TRY_VOID(refuse_copy_into_itself(src, dest));
        return copy_recursive(src, dest);
    }
    return copy_file_local(src, dest, false);
}

namespace {

// The room a tree copy takes (its files' data, holes left out), walked as the
// copy walks it; a FIFO, socket or device in it refuses the copy at once.
Result<std::uint64_t> tree_bytes(const std::string& src) {
    std::uint64_t total = 0;
    std::error_code ec;
    stdfs::directory_iterator it(src, ec);
    if (ec) return os_error_result(ec);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return os_error_result(ec);
        auto st = it->symlink_status(ec);
        if (ec) return os_error_result(ec);
        if (stdfs::is_symlink(st)) continue;
        auto part = stdfs::is_directory(st) ? tree_bytes(it->path().string()) : allocated_bytes_local(it->path().string());
        if (!part) return part;
        total += *part;
    }
    if (ec) return os_error_result(ec);
    return total;
}

Result<void> copy_tree(const std::string& src, const std::string& dest) {
    std::error_code ec;
    stdfs::create_directories(dest, ec);
    if (ec) return os_error_result(ec);
    stdfs::directory_iterator it(src, ec);
    if (ec) return os_error_result(ec);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return os_error_result(ec);
        auto st = it->symlink_status(ec);
        if (ec) return os_error_result(ec);
        auto to = (stdfs::path(dest) / it->path().filename()).string();
        if (stdfs::is_symlink(st)) continue;  // links, to files or folders, are left out
        if (stdfs::is_directory(st)) {
            KD_TRY_VOID(copy_tree(it->path().string(), to));
            continue;
        }
        KD_TRY_VOID(copy_file_local(it->path().string(), to, true));
    }
    if (ec) return os_error_result(ec);
    return {};
}

}  // namespace

Result<void> copy_recursive(const std::string& src, const std::string& dest) {
    auto need = tree_bytes(src);
    if (!need) return std::move(need).error();
    // The nearest folder that exists already holds the copy's file system.
    stdfs::path where = stdfs::path(dest).parent_path();
    std::error_code ec;
    while (!where.empty() && !stdfs::is_directory(where, ec)) where = where.parent_path();
    auto free = free_bytes_local(where.string());
    if (free && *need > *free) return Error(std::string(no_room_text));
    return copy_tree(src, dest);
}

}  // namespace kd
