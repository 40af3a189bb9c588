/*
 * Collects PATH folders from a login shell, looks for a file by name near the top of a folder
 * tree, and tests a path for one folder name. The shell's output goes through the list splitter
 * here; the other two functions stand alone.
 */
#include "process_ext/process_ext.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/process.h"
#include "remote/remote.h"

namespace kd {

std::vector<std::string> split_path_list(std::string_view value, char sep) {
    std::vector<std::string> out;
    std::string v = trim(value);
    std::size_t start = 0;
    // With `<=` a trailing separator ends cleanly: for "a:" start becomes 2, the size, find gives
    // npos, and the empty piece is dropped.
    while (start <= v.size()) {
        auto end = v.find(sep, start);
        auto piece = trim(std::string_view(v).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<std::string> registry_path_dirs() {
    std::vector<std::string> out;
    // The login shell's PATH: what a new terminal of this user would have.
    const char* shell = std::getenv("SHELL");
    std::string sh = shell && *shell ? shell : "/bin/sh";
    ProcessCommand cmd;
    cmd.program = sh;
    cmd.args = {"-lc", "printf %s \"$PATH\""};
    // A shell that fails or runs out of time adds nothing; the home folders below are still
    // appended.
    if (auto r = run_with_timeout(std::move(cmd), 10); r.ok()) out = split_path_list(*r, ':');
    if (auto home = profile_dir()) {
        out.push_back(*home + "/.local/bin");
        out.push_back(*home + "/bin");
    }
    return out;
}

std::optional<std::string> find_file_shallow(const std::string& root, std::string_view name) {
    std::vector<std::pair<std::string, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [dir, depth] = stack.back();
        stack.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        std::optional<std::string> found;
        while (dirent* e = ::readdir(d)) {
            std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            std::string full = join_path(dir, n);
            // lstat, not stat: a link to a folder is not descended into, so links cannot make the
            // walk loop, but the link itself can match by name.
            struct stat st{};
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // The root has depth 0, so root/a/b/name is found and root/a/b/c/name is not.
                if (depth < 2) stack.emplace_back(full, depth + 1);
            } else if (n == name && is_valid_utf8(n)) {
                found = full;
                break;
            }
        }
        ::closedir(d);
        if (found) return found;
    }
    return std::nullopt;
}

bool path_in_windows_apps(std::string_view path) {
    std::string text = lossy_utf8(path);
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of("\\/", start);
        auto comp = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Comparing only components as long as `want` keeps want[i] in range; "WindowsApps2" has
        // 12 bytes and is passed over.
        if (comp.size() == 11) {
            static constexpr std::string_view want = "windowsapps";
            bool eq = true;
            for (std::size_t i = 0; i < 11 && eq; ++i) {
                char c = comp[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                eq = c == want[i];
            }
            if (eq) return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}


}  // namespace kd
