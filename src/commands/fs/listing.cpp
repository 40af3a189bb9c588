#include "commands/fs/fs.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>

#include "commands/fs/internal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/user_file.h"

namespace kd {

namespace stdfs = std::filesystem;
using namespace fs_detail;

bool skip_listing_name(std::string_view name, bool include_hidden) {
    // Build and dependency folders are never shown, hidden or not.
    if (name == "out" || name == "dist" || name == "target" || name == "node_modules") return true;
    if (include_hidden) return false;
    return !name.empty() && name.front() == '.';
}

namespace {

// The full default lower-case mapping (multi-character mappings and the
// final-sigma rule included), compared as UTF-8 bytes.
std::string sort_key(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

Result<std::vector<FsEntry>> list_local(const std::string& path, bool include_hidden) {
    std::error_code ec;
    if (!stdfs::is_directory(path, ec)) return Error("not a directory: " + path);
    stdfs::directory_iterator it(path, ec);
    if (ec) return os_error_result(ec);
    std::vector<FsEntry> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return os_error_result(ec);
        std::string name = path_text(it->path().filename().string());
        if (skip_listing_name(name, include_hidden)) continue;
        // A link to a folder is not a folder here. is_directory() answers from
        // the directory entry; only folders cost one more look to rule out links.
        std::error_code kind_ec;
        bool is_dir = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
        out.push_back({name, join_path(path, name), is_dir && !kind_ec});
    }
    if (ec) return os_error_result(ec);
    return out;
}

// One NUL-terminated record per entry, "/" appended to real folders: exact for
// any name (line breaks, carriage returns, leading blanks), unlike `ls` lines.
// ls reports a missing or unreadable folder in its own words; a file is refused
// as locally rather than listed as its own entry.
// In a folder that may be read but not searched nothing inside can be looked
// at, so the glob's names cannot be tested; like the local listing, which takes
// names and kinds from the directory entries, they are then checked against
// `ls -1Ap` (which also reads the entries only) between line breaks, so an
// unmatched glob pattern is never taken for a name.
std::string remote_listing_line(const std::string& path) {
    return "d=" + shell_quote(path) +
           "; ls -A -- \"$d\" >/dev/null || exit 1; "
           "test -d \"$d\" || { printf 'not a directory: %s\\n' \"$d\" >&2; exit 1; }; "
           "L=; nl=$(printf '\\nx'); nl=${nl%x}; "
           "for f in \"$d\"/.* \"$d\"/*; do n=${f##*/}; case $n in .|..) continue;; esac; "
           "if test -d \"$f\" && ! test -L \"$f\"; then printf '%s/\\0' \"$n\"; "
           "elif test -e \"$f\" || test -L \"$f\"; then printf '%s\\0' \"$n\"; "
           "else test -n \"$L\" || L=\"$nl$(ls -1Ap -- \"$d\" 2>/dev/null)$nl\"; "
           "case $L in *\"$nl$n/$nl\"*) printf '%s/\\0' \"$n\";; *\"$nl$n$nl\"*) printf '%s\\0' \"$n\";; esac; "
           "fi; done";
}

// The next NUL-terminated record of `rest` (all of it when no NUL is left).
std::string_view next_record(std::string_view& rest) {
    auto end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return rec;
}

// Adds one record of a remote listing of `base` (no trailing "/") to `entries`.
void add_remote_record(std::string_view rec, const std::string& base, bool include_hidden,
                       std::vector<FsEntry>& entries) {
    bool is_dir = !rec.empty() && rec.back() == '/';
    if (is_dir) rec.remove_suffix(1);
    if (rec.empty()) return;
    std::string name(rec);
    if (skip_listing_name(name, include_hidden)) return;
    entries.push_back({name, base + "/" + name, is_dir});
}

std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

Result<std::vector<FsEntry>> list_remote(const Target& t, const std::string& path, bool include_hidden) {
    auto out = run_step(t, remote_listing_line(path));
    if (!out) return std::move(out).error();
    std::string base = without_trailing_slashes(path);
    std::vector<FsEntry> entries;
    std::string_view rest = *out;
    while (!rest.empty()) add_remote_record(next_record(rest), base, include_hidden, entries);
    return entries;
}

// Each folder's listing in a subshell of its own, its records straight to the
// output (descriptor 3), then an empty record, its exit status and what it
// wrote to standard error. No name is empty, so the empty record always ends
// a folder. (dash, which runs the line, loses a redirection of a braced group
// inside a command substitution: the redirections sit on the subshell.)
std::string remote_listings_line(const std::vector<std::string>& paths) {
    std::string line = "exec 3>&1; ";
    for (const auto& p : paths)
        line += "e=$( ( " + remote_listing_line(p) + " ) 2>&1 >&3 ); printf '\\0%s\\0%s\\0' \"$?\" \"$e\"; ";
    return line;
}

// The folders' records, then one record per file for what it is ("f" a
// regular file, "d", "x", "-" as kd_id words them), then one record holding
// the stat lines of the regular ones: one stat for them all, however many
// files the editor has open, where kd_id would run one each.
std::string remote_tree_line(const std::vector<std::string>& paths, const std::vector<std::string>& files) {
    std::string line = remote_listings_line(paths);
    if (files.empty()) return line;
    line = remote_file_functions() + line + "set --; for f in";
    for (const auto& f : files) line += " " + shell_quote(f);
    line += "; do if test -d \"$f\"; then k=d; elif test -f \"$f\"; then k=f; set -- \"$@\" \"$f\"; "
            "elif test -e \"$f\"; then k=x; else k=-; fi; printf '%s\\0' \"$k\"; done; "
            "o=; if test $# -gt 0; then o=$(kd_stat \"$@\"); fi; printf '%s\\0' \"$o\"";
    return line;
}

// A stat line of remote_tree_line as kd_id words it: "f", then each of its
// fields, joined by ":".
std::string stat_line_identity(std::string_view line) {
    std::string out = "f";
    std::size_t fields = 0;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) {
            out += ":";
            out.append(line.substr(start, i - start));
            ++fields;
        }
    }
    return fields >= 4 ? out : std::string("?");
}

Result<TreeListing> list_remote_tree(const Target& t, const std::vector<std::string>& paths,
                                     const std::vector<std::string>& files, bool include_hidden) {
    auto out = run_step(t, remote_tree_line(paths, files));
    if (!out) return std::move(out).error();
    TreeListing tree;
    std::string_view rest = *out;
    for (const auto& path : paths) {
        std::string base = without_trailing_slashes(path);
        std::vector<FsEntry> entries;
        bool ended = false;
        while (!rest.empty()) {
            std::string_view rec = next_record(rest);
            if (rec.empty()) {
                ended = true;
                break;
            }
            add_remote_record(rec, base, include_hidden, entries);
        }
        std::string status(next_record(rest));
        std::string error = trim(next_record(rest));
        if (!ended) tree.folders.push_back({path, Error("the listing of " + path + " was cut short")});
        else if (status != "0") tree.folders.push_back({path, Error(error.empty() ? "listing failed with status " + status : error)});
        else tree.folders.push_back({path, std::move(entries)});
    }
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < files.size() && !rest.empty(); ++i) kinds.emplace_back(next_record(rest));
    // The regular files' stat lines, in order; a file gone between the test
    // and stat leaves one out, and then none of them can be told apart.
    std::vector<std::string_view> stats;
    for (std::string_view block = next_record(rest); !block.empty();) {
        auto nl = block.find('\n');
        if (auto line = block.substr(0, nl); !line.empty()) stats.push_back(line);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    }
    const auto regular = static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "f"));
    std::size_t next_stat = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i >= kinds.size()) tree.files.push_back({files[i], Error("no identity reply for " + files[i])});
        else if (kinds[i] != "f") tree.files.push_back({files[i], remote_identity(kinds[i])});
        else if (stats.size() != regular) tree.files.push_back({files[i], std::string("?")});
        else tree.files.push_back({files[i], stat_line_identity(stats[next_stat++])});
    }
    return tree;
}

}  // namespace

void sort_listing(std::vector<FsEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(sort_key(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<FsEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& [key, i] : keys) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

Result<std::vector<FsEntry>> list_dir_on_target(const Target& t, const std::string& path, bool include_hidden) {
    KD_TRY_VOID(check_path(path));
    auto entries = t.is_local() ? list_local(path, include_hidden) : list_remote(t, path, include_hidden);
    if (!entries) return entries;
    sort_listing(*entries);
    return entries;
}

Result<TreeListing> list_tree_on_target(const Target& t, const TreeQuery& query) {
    const auto& [folders, include_hidden, files] = query;
    TreeListing tree;
    std::vector<std::string> remote;  // the folders the remote command lists, in order
    for (const auto& p : folders) {
        if (auto ok = check_path(p); !ok) tree.folders.push_back({p, std::move(ok).error()});
        else if (t.is_local()) tree.folders.push_back({p, list_local(p, include_hidden)});
        else {
            tree.folders.push_back({p, std::vector<FsEntry>()});
            remote.push_back(p);
        }
    }
    std::vector<std::string> remote_files;
    for (const auto& f : files) {
        if (auto ok = check_path(f); !ok) tree.files.push_back({f, std::move(ok).error()});
        else if (t.is_local()) tree.files.push_back({f, file_identity_local(f)});
        else {
            tree.files.push_back({f, std::string()});
            remote_files.push_back(f);
        }
    }
    if (!remote.empty() || !remote_files.empty()) {
        auto listed = list_remote_tree(t, remote, remote_files, include_hidden);
        if (!listed) return std::move(listed).error();
        auto next = listed->folders.begin();
        for (auto& l : tree.folders)
            if (l.entries && next != listed->folders.end() && next->path == l.path) l.entries = std::move((next++)->entries);
        auto file = listed->files.begin();
        for (auto& f : tree.files)
            if (f.identity && file != listed->files.end() && file->path == f.path) f.identity = std::move((file++)->identity);
    }
    for (auto& l : tree.folders)
        if (l.entries) sort_listing(*l.entries);
    return tree;
}

}  // namespace kd
