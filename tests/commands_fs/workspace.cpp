/*
 * Makes a scratch folder for the file-system tests, locally or in the home of a loopback SSH user,
 * and runs commands against it. Construction ends either with a root folder and ok() true, or
 * early with a reason in why(). Commands go through the dispatcher with the workspace's target
 * added to their arguments, while the helpers read and write the same files directly.
 */
#include "commands_fs/workspace.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/paths.h"

namespace kd::test {

namespace stdfs = std::filesystem;

Workspace::Workspace(Where where) : m_app(std::make_shared<RecordingApp>()) {
    std::string base;
    if (where != Where::local) {
        auto& ssh = SshFixture::shared();
        if (!ssh.available()) {
            m_why = ssh.reason();
            return;
        }
        bool zsh = where == Where::ssh_zsh;
        m_target = Target::ssh(zsh ? ssh.zsh_alias() : ssh.alias());
        m_home = zsh ? ssh.zsh_home() : ssh.remote_home();
        // The first contact prints a known-hosts notice on stderr; let it pass here.
        (void)home_dir_on(m_target);
        base = m_home;
    } else {
        const char* h = std::getenv("HOME");
        m_home = h ? h : "";
        base = temp_dir();
    }
    std::string tmpl = base + "/kd-fs-XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer ending in a
    // NUL, from which the root is then read.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        m_why = "mkdtemp failed in " + base;
        return;
    }
    m_root = buf.data();
    m_ok = true;
}

Workspace::~Workspace() {
    // Without a root the constructor stopped early, and there is nothing to remove.
    if (m_root.empty()) return;
    std::error_code ec;
    // Folders made read-only by a test would stop the clean-up.
    for (auto it = stdfs::recursive_directory_iterator(m_root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(m_root, ec);
}

Result<Json> Workspace::call(const std::string& name, Json args) const {
    args["target"] = target_to_json(m_target);
    return invoke_and_wait(name, args, m_app);
}

void put(const std::string& path, std::string_view bytes) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Keeps a file that cannot be opened apart from an empty one, which gives "".
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at, so a dangling link exists. An error while looking counts as
    // absent.
    return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

std::string outcome(const Result<Json>& r) { return r.ok() ? "ok:" + r->dump() : "err:" + r.error().text; }

RemoteTool::RemoteTool(const std::string& remote_home, const std::string& name, const std::string& script)
    : m_path(remote_home + "/.local/bin/" + name) {
    put(m_path, script);
    ::chmod(m_path.c_str(), 0755);
}

RemoteTool::~RemoteTool() { std::remove(m_path.c_str()); }

}  // namespace kd::test
