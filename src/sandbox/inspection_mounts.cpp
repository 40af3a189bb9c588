/*
 * Lists, adds and removes the host folders a sandbox container shares, and decides which host and
 * container paths may be paired. The engine's inspection JSON is the record of current shares: the
 * commands read it afresh, turn it into a list of binds, edit that list and pass it on to have the
 * container recreated. Host paths are made canonical before they are judged, because the path
 * rules compare text alone and a symlink would otherwise slip past them. Listing, adding and
 * removing need a running engine before they inspect, while detection reports a stopped one as
 * part of its answer.
 */
#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "platform/process.h"
#include "session/session.h"

namespace kd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_home = "/home/ubuntu";
constexpr std::string_view k_host_keys = "/etc/ssh/host_keys";

// Matches on whole path components: "/etc/ssh" is under "/etc", but "/etcetera" is not, because
// the character after the prefix must be '/'. A folder of "/" therefore matches only "/" itself,
// so callers test for the root separately.
bool under(std::string_view path, std::string_view folder) {
    return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                              path[folder.size()] == '/');
}

// Both "C:\\work\\docs\\" and "/work/docs" give "docs". The root gives an empty string and "C:\\"
// gives "C:", two results that default_vm_path replaces with a name of its own.
std::string last_component(std::string_view path) {
    std::string p = normalize_host_path(path);
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// ---- inspection ----

std::optional<Json> inspect_container(const std::string& name) {
    // A failed run, an unknown container and unreadable JSON all end as nullopt, so callers can't
    // tell them apart. That is why the commands make sure the engine runs first. The engine prints
    // an array even for one name, hence the first element below.
    auto r = run_engine_output({"inspect", "--type", "container", name}, 20);
    if (!r || !r->success()) return std::nullopt;
    auto j = parse_json(r->out);
    if (!j || !j->is_array() || j->empty()) return std::nullopt;
    return (*j)[0];
}

bool is_sandbox_container(const Json& inspection) {
    const Json& labels = inspection.value("/Config/Labels"_json_pointer, Json());
    // Only the presence of the label key counts, not its value. A container with no labels yields
    // null above and is taken as foreign.
    return labels.is_object() && labels.contains(sandbox_label());
}

Result<Json> require_sandbox(const std::string& name) {
    auto j = inspect_container(name);
    if (!j) return Error("\"" + name + "\" isn't a running Kelvra sandbox container.");
    if (!is_sandbox_container(*j))
        return Error("\"" + name + "\" is a container but not an Kelvra sandbox, so its folders can't be managed here.");
    return std::move(*j);
}

// Sources are returned as the engine recorded them, so the list can be edited and given to
// recreate_on_same_port. An inspection without a "Mounts" array gives an empty list.
std::vector<BindMount> parse_bind_mounts(const Json& inspection) {
    std::vector<BindMount> out;
    auto m = inspection.find("Mounts");
    if (m == inspection.end() || !m->is_array()) return out;
    for (const auto& e : *m) {
        if (!e.is_object()) continue;
        // A missing or non-string field reads as empty, which makes the checks below skip a
        // malformed entry instead of throwing.
        auto text = [&](const char* k) {
            auto it = e.find(k);
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (text("Type") != "bind") continue;
        std::string src = text("Source"), dst = text("Destination");
        // The home and the SSH host keys are the sandbox's own storage, not user shares. Leaving
        // them out keeps them from being listed, and sandbox_remove_mount_body finds no match for
        // them.
        if (src.empty() || dst.empty() || dst == k_home || dst == k_host_keys) continue;
        out.push_back({src, dst});
    }
    return out;
}

// Undoes the path translation of Docker Desktop's virtual machine. "/host_mnt/c/Users/me" becomes
// "C:/Users/me", "/run/desktop/mnt/host/d" becomes "D:/", and "/host_mnt/Users/me" becomes
// "/Users/me". A single letter as first component is read as a drive; a path with neither prefix
// is returned unchanged.
std::string map_back_source(std::string_view source) {
    for (std::string_view prefix : {std::string_view("/host_mnt/"), std::string_view("/run/desktop/mnt/host/")}) {
        if (source.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = source.substr(prefix.size());
        auto slash = rest.find('/');
        std::string_view first = rest.substr(0, slash);
        if (first.size() == 1 && std::isalpha(static_cast<unsigned char>(first[0]))) {
            std::string out(1, static_cast<char>(std::toupper(static_cast<unsigned char>(first[0]))));
            out += ":/";
            if (slash != std::string_view::npos) out += rest.substr(slash + 1);
            return out;
        }
        return "/" + std::string(rest);
    }
    return std::string(source);
}

// Builds the form shown to callers, with host paths mapped back. Recreating a container uses the
// list from parse_bind_mounts instead, where sources keep the engine's spelling.
Json sandbox_mounts(const Json& inspection) {
    Json out = Json::array();
    for (const auto& b : parse_bind_mounts(inspection)) {
        Json m = Json::object();
        m["host_path"] = map_back_source(b.source);
        m["vm_path"] = b.destination;
        out.push_back(std::move(m));
    }
    return out;
}

// ---- paths ----

std::string normalize_host_path(std::string_view path) {
    // Works on text alone: "." and "..", symlinks and letter case stay as they are. An empty path
    // and one made only of slashes both become "/".
    std::string s(path);
    for (auto& c : s)
        if (c == '\\') c = '/';
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s.empty() ? "/" : s;
}

// Expects both arguments in canonical form, without a trailing slash, since every test below
// compares text. The order matters: the home tests come before the code that cuts the home prefix
// off.
Result<void> check_mountable_source(const std::string& canonical, const std::string& home) {
    const std::string& c = canonical;
    // Sharing these would hand the sandbox the machine itself.
    static constexpr std::string_view whole[] = {"/", "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32",
                                                 "/lib64", "/libx32", "/opt", "/proc", "/root", "/run", "/sbin",
                                                 "/srv", "/sys", "/tmp", "/usr", "/var", "/usr/bin", "/usr/lib",
                                                 "/usr/local", "/usr/sbin", "/var/lib", "/var/run"};
    // These trees are refused at any depth, while the list above refuses exact matches only.
    // "/home" must be in the exact list, or "/home/me/docs" could never be shared.
    static constexpr std::string_view inside[] = {"/boot", "/dev", "/etc", "/proc", "/run", "/sys", "/usr",
                                                  "/var/lib/containers", "/var/lib/docker"};
    for (auto w : whole)
        if (c == w) return Error("A system folder can't be shared: " + c);
    for (auto w : inside)
        if (under(c, w)) return Error("A system folder can't be shared: " + c);
    // The sandbox's user is root inside it: whatever it can write, it can turn
    // into code on this machine. Only the user's own documents qualify: a
    // folder inside the home, never the home, its hidden folders (SSH and
    // program settings, the engine's own store) or anything outside it.
    if (home.empty() || home == "/") return Error("Only folders inside your home folder can be shared: " + c);
    if (c == home) return Error("Your whole home folder can't be shared; choose a folder inside it: " + c);
    if (!under(c, home)) return Error("Only folders inside your home folder can be shared: " + c);
    // The tests above guarantee that c is longer than home and has '/' right after it, so the
    // offset is in range. Only the first component below the home is looked at: ".config/app" is
    // refused, "work/.cache" is not.
    std::string_view rest = std::string_view(c).substr(home.size() + 1);
    if (!rest.empty() && rest[0] == '.')
        return Error("Hidden folders of your home hold settings and keys and can't be shared: " + c);
    // The usual data folder is hidden and already refused, but this variable can move the store to
    // a visible one. Both directions count: with "/home/me/data" set, "/home/me/data/containers"
    // is refused and so is its parent "/home/me/data", while "/home/me/data/music" passes.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        std::error_code ec;
        auto store = fs::weakly_canonical(fs::path(data) / "containers", ec);
        if (!ec && (under(c, store.string()) || under(store.string(), c)))
            return Error("The container engine's own storage can't be shared: " + c);
    }
    if (c.find_first_of("\n") != std::string::npos) return Error("This folder's path can't be shared: " + c);
    return {};
}

// Resolves symlinks so that the home can be compared with canonical folders; with a linked home,
// the user's own folders would otherwise seem to lie outside it. An empty result makes
// check_mountable_source refuse every path.
std::string canonical_home() {
    auto h = profile_dir();
    if (!h || h->empty()) return {};
    std::error_code ec;
    auto canon = fs::canonical(*h, ec);
    return ec ? normalize_host_path(*h) : canon.string();
}

// Returns the canonical path, and that is what must be mounted. A link in the home that points to
// "/etc" is judged as "/etc", and recheck_mount_sources later relies on the recorded source being
// canonical.
Result<std::string> check_host_mount_path(const std::string& host_path) {
    if (host_path.empty() || host_path[0] != '/')
        return Error("The folder to share must be an absolute path: " + host_path);
    std::error_code ec;
    auto canon = fs::canonical(host_path, ec);
    if (ec) return Error("Folder does not exist: " + host_path);
    std::string c = canon.string();
    KD_TRY_VOID(check_mountable_source(c, canonical_home()));
    return c;
}

// Sorts recorded mounts into those that may go on and messages for those that may not, since the
// disk can have changed after a folder was first shared.
CheckedMounts recheck_mount_sources(const std::vector<BindMount>& mounts) {
    CheckedMounts out;
    std::string home = canonical_home();
    for (const auto& m : mounts) {
        std::string recorded = normalize_host_path(m.source);
        std::error_code ec;
        // A folder that is gone is no danger: the engine refuses it, and the
        // sandbox stays as it was.
        if (!fs::exists(fs::symlink_status(recorded, ec))) {
            out.kept.push_back(m);
            continue;
        }
        // A dangling symlink gets this far, because symlink_status sees the link itself, and then
        // fails here and is refused.
        auto canon = fs::canonical(recorded, ec);
        if (ec) {
            out.refused.push_back("\"" + m.source + "\" can't be read any more, so it is no longer shared.");
            continue;
        }
        // A difference means that some component has become a link. If "/home/me/docs" now points
        // to "/home/me/other", it is refused even though the target might pass on its own, because
        // the user never chose that target.
        if (canon.string() != recorded) {
            out.refused.push_back("\"" + m.source + "\" now leads to \"" + canon.string() +
                                  "\", so it is no longer shared.");
            continue;
        }
        if (auto ok = check_mountable_source(recorded, home); !ok) {
            out.refused.push_back(ok.error().text);
            continue;
        }
        out.kept.push_back(m);
    }
    return out;
}

std::string bind_mount_argument(std::string_view source, std::string_view destination) {
    // The engine reads the value as one CSV record: a field holding a comma, a
    // quote or a leading space is quoted, its quotes doubled.
    auto field = [](std::string_view text) {
        std::string f(text);
        if (f.find_first_of(",\"\r\n") == std::string::npos && (f.empty() || f[0] != ' ')) return f;
        std::string q = "\"";
        for (char c : f) {
            if (c == '"') q += '"';
            q += c;
        }
        return q + "\"";
    };
    // Key and value are quoted together as one field: a source of "/home/me/a,b" gives
    // type=bind,"source=/home/me/a,b",destination=/work.
    return "type=bind," + field("source=" + std::string(source)) + "," + field("destination=" + std::string(destination));
}

Result<void> check_container_mount_path(std::string_view vm_path) {
    std::string p(vm_path);
    if (p.empty() || p[0] != '/') return Error("The folder inside the sandbox must be an absolute path: " + p);
    if (p.find_first_of(":,\n") != std::string::npos)
        return Error("The folder inside the sandbox can't contain ':' or ',': " + p);
    // Running to i == p.size() lets one trailing slash show up as an empty last part, which is
    // allowed. "/a/" passes, while "/a//b" has an empty part before the end and is refused, as are
    // "." and "..".
    for (std::size_t i = 1; i <= p.size(); ++i) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string_view part = std::string_view(p).substr(i, j - i);
        if (part.empty() || part == "." || part == "..")
            if (!(part.empty() && j == p.size()))
                return Error("The folder inside the sandbox must be a plain absolute path: " + p);
        i = j;
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // What the image and its entry script manage (and change the owner or
    // mode of) is never a share: a host folder there would be changed too.
    static constexpr std::string_view managed[] = {k_home, "/home/ubuntu/.ssh", k_host_keys, "/run/sshd",
                                                   "/opt/kiro", "/usr/local/bin/entrypoint.sh", "/usr/bin/tini",
                                                   "/usr/sbin/sshd"};
    static constexpr std::string_view system[] = {"/etc", "/proc", "/sys", "/dev", "/run", "/home/ubuntu/.ssh",
                                                  "/opt/kiro"};
    bool reserved = p == "/";
    // The two lists are tested in opposite directions. A folder that would cover a managed path is
    // refused, such as "/usr/bin" over tini or "/home" over the user's home; so is one at or
    // inside a system tree, such as "/etc/app". "/home/ubuntu/docs" passes both.
    for (auto m : managed) reserved = reserved || under(m, p);
    for (auto s : system) reserved = reserved || under(p, s);
    if (reserved) return Error("This folder is reserved inside the sandbox: " + p);
    return {};
}

// Proposes a folder in the sandbox's home named after the host folder: "docs", then "docs-2" if
// that destination is taken. Names that check_container_mount_path would reject for ':' or ','
// become "shared".
std::string default_vm_path(std::string_view host_path, const std::vector<BindMount>& mounts) {
    std::string name = last_component(host_path);
    if (name.empty() || name == "/" || name.find(':') != std::string::npos || name.find(',') != std::string::npos)
        name = "shared";
    std::string base = std::string(k_home) + "/" + name;
    auto used = [&](const std::string& p) {
        for (const auto& m : mounts)
            if (m.destination == p) return true;
        return false;
    };
    if (!used(base)) return base;
    for (int i = 2; i <= 999; ++i) {
        std::string c = base + "-" + std::to_string(i);
        if (!used(c)) return c;
    }
    return base;
}

// ---- commands ----

Result<Json> sandbox_list_mounts_body(const std::string& host) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    return sandbox_mounts(*j);
}

Result<Json> sandbox_add_mount_body(const std::string& host, const std::string& host_path,
                                    const std::optional<std::string>& vm_path) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    auto source = check_host_mount_path(host_path);
    if (!source) return std::move(source).error();
    auto mounts = parse_bind_mounts(*j);
    // Echoes the host path as the caller wrote it, although the mount itself uses the canonical
    // one.
    auto answer = [&](const std::string& vm) {
        Json m = Json::object();
        m["host_path"] = host_path;
        m["vm_path"] = vm;
        return m;
    };
    std::string chosen;
    std::string given = vm_path ? trim(*vm_path) : std::string();
    if (!given.empty()) {
        while (given.size() > 1 && given.back() == '/') given.pop_back();
        chosen = given;
    } else {
        // A missing vm_path lets an existing share answer the request. A blank one skips that
        // lookup and gets a fresh default folder, even if the same source is already shared.
        if (!vm_path) {
            // Shared already: answer the folder it has, without a restart.
            for (const auto& m : mounts)
                if (normalize_host_path(m.source) == normalize_host_path(*source) ||
                    normalize_host_path(m.source) == normalize_host_path(host_path))
                    return answer(m.destination);
        }
        chosen = default_vm_path(*source, mounts);
    }
    KD_TRY_VOID(check_container_mount_path(chosen));
    // A destination can hold one mount, so a new share replaces whatever was bound at the same
    // place.
    std::erase_if(mounts, [&](const BindMount& m) { return m.destination == chosen; });
    mounts.push_back({*source, chosen});
    // A container's mounts are fixed when it is created, so the change takes a new container built
    // from the old one's inspection. All checks come before this step, so a refused path leaves
    // the sandbox untouched.
    KD_TRY_VOID(recreate_on_same_port(host, *j, mounts));
    return answer(chosen);
}

Result<Json> sandbox_remove_mount_body(const std::string& host, const std::string& vm_path) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    auto mounts = parse_bind_mounts(*j);
    auto before = mounts.size();
    // Compared as exact text, so vm_path should be spelled as sandbox_mounts reports it. With no
    // match the call still succeeds with null and the container isn't recreated.
    std::erase_if(mounts, [&](const BindMount& m) { return m.destination == vm_path; });
    if (mounts.size() == before) return Json(nullptr);
    KD_TRY_VOID(recreate_on_same_port(host, *j, mounts));
    return Json(nullptr);
}

Json sandbox_detect_body(const std::string& host) {
    // The fields are filled with defaults first, so each early return gives a complete answer. An
    // invalid host name or a foreign container is reported as "not a sandbox" rather than as an
    // error.
    Json d = Json::object();
    d["is_sandbox"] = false;
    d["runtime"] = engine_command_name(active_engine());
    d["engine_stopped"] = false;
    d["mounts"] = Json::array();
    if (!check_sandbox_host(host)) return d;
    if (engine_running()) {
        if (auto j = inspect_container(host); j && is_sandbox_container(*j)) {
            d["is_sandbox"] = true;
            d["mounts"] = sandbox_mounts(*j);
        }
        return d;
    }
    // Only an alias the program wrote for a sandbox is blamed on the engine; any
    // other SSH host on this machine (a local sshd) is not the engine's.
    auto ours = sandbox_config_aliases();
    bool sandbox_alias = std::find(ours.begin(), ours.end(), host) != ours.end();
    // Reached only when the engine isn't running, so is_sandbox stays false here: without an
    // inspection, the alias is the only hint that the host is a sandbox.
    d["engine_stopped"] = sandbox_alias && engine_installed(active_engine()) && ssh_host_is_loopback(host);
    return d;
}

}  // namespace kd
