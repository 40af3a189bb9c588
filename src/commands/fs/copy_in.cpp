#include "commands/fs/fs.h"

#include <algorithm>
#include <filesystem>

#include "commands/fs/internal.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/user_file.h"

namespace kd {

namespace stdfs = std::filesystem;
using namespace fs_detail;

namespace {

// The last component as path functions see it: trailing separators and "."
// do not count; a root, or a path ending in "..", has none.
std::optional<std::string> last_component(const std::string& path) {
    std::optional<std::string_view> last;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return path_text(std::string(*last));
}

// The copy lands inside dest_dir: a name that walks out of it, or that names
// the folder itself, is refused.
Result<void> check_single_component(const std::string& name) {
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return Error("destination name must be a single path component: " + name);
    return {};
}

Result<void> copy_in_local(const std::string& src, const std::string& dest_dir, const std::string& name) {
    const std::string dest = join_path(dest_dir, name);
    std::error_code ec;
    auto parent = stdfs::path(dest).parent_path();
    if (!parent.empty()) {
        stdfs::create_directories(parent, ec);
        if (ec) return os_error_result(ec);
    }
    auto st = stdfs::symlink_status(src, ec);
    if (ec) return os_error_result(ec);
    if (stdfs::is_directory(st)) {
        KD_TRY_VOID(refuse_copy_into_itself(src, dest));
        return copy_recursive(src, dest);
    }
    return copy_file_local(src, dest, true);
}

// Uploads follow links (a link to a folder is sent as that folder); `open`
// holds the real paths of the folders being sent, so a link back to one of
// them is left out instead of being followed round forever.
Result<void> upload(const Target& t, const std::string& local, const std::string& remote_dir, const std::string& name,
                    std::vector<std::string>& open) {
    const std::string remote = remote_dir + "/" + name;
    KD_TRY_VOID(check_path(remote));
    std::error_code ec;
    auto st = stdfs::status(local, ec);
    if (ec) return os_error_result(ec);
    if (!stdfs::is_directory(st)) {
        if (stdfs::is_regular_file(st)) {
            auto size = stdfs::file_size(local, ec);
            if (!ec && size > max_file_bytes) return Error(std::string(too_large_to_upload));
        }
        bool over = false;
        auto bytes = read_file_bounded(local, max_file_bytes, &over);
        if (!bytes) return std::move(bytes).error();
        if (over) return Error(std::string(too_large_to_upload));
        return write_base64_on_target(t, remote, base64_encode(*bytes));
    }
    auto real = stdfs::canonical(local, ec);
    if (ec) return os_error_result(ec);
    if (std::find(open.begin(), open.end(), real.string()) != open.end()) return {};
    auto out = run_step(t, "mkdir -p -- " + shell_quote(remote));
    if (!out) return std::move(out).error();
    stdfs::directory_iterator it(local, ec);
    if (ec) return os_error_result(ec);
    open.push_back(real.string());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return os_error_result(ec);
        KD_TRY_VOID(upload(t, it->path().string(), remote, path_text(it->path().filename().string()), open));
    }
    open.pop_back();
    if (ec) return os_error_result(ec);
    return {};
}

}  // namespace

Result<void> upload_to_target(const Target& t, const std::string& local_path, const std::string& remote_dir,
                              const std::string& name) {
    KD_TRY_VOID(check_path(local_path));
    std::vector<std::string> open;
    return upload(t, local_path, remote_dir, name, open);
}

Result<void> copy_in_to_target(const Target& t, const std::string& src, const std::string& dest_dir,
                               const std::string& dest_name) {
    KD_TRY_VOID(check_path(src));
    KD_TRY_VOID(check_path(dest_dir));
    std::string name = dest_name;
    if (name.empty()) {
        auto own = last_component(src);
        if (!own) return Error(std::string(source_has_no_name));
        name = *own;
    }
    KD_TRY_VOID(check_single_component(name));
    if (t.is_local()) return copy_in_local(src, dest_dir, name);
    return upload_to_target(t, src, dest_dir, name);
}

}  // namespace kd
