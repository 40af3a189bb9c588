// A workspace folder on one target, reached through the dispatcher. The SSH
// target is the loopback sshd, so its files are also this machine's files and
// are set up and inspected directly.
#pragma once

#include <filesystem>
#include <string>

#include "lib/dispatcher.h"
#include "remote/remote.h"
#include "support/support.h"

namespace kd::test {

// ssh_zsh: the same loopback host as a user whose login shell is zsh.
enum class Where { local, ssh, ssh_zsh };

// A name that needs quoting everywhere: a quote, blanks, a line break and
// letters outside ASCII.
inline const std::string awkward = "it's a\nnaïve Ωmega é.txt";

class Workspace {
public:
    explicit Workspace(Where where);
    ~Workspace();
    Workspace(const Workspace&) = delete;

    bool ok() const { return m_ok; }
    const std::string& why() const { return m_why; }
    const Target& target() const { return m_target; }
    bool is_ssh() const { return m_target.is_ssh(); }
    const std::string& root() const { return m_root; }
    std::string operator/(std::string_view rel) const { return m_root + "/" + std::string(rel); }
    // The remote HOME (the ssh target) or the scoped one (local).
    const std::string& home() const { return m_home; }

    // A command through the dispatcher, with this workspace's target.
    Result<Json> call(const std::string& name, Json args) const;
    std::shared_ptr<RecordingApp> app() const { return m_app; }

private:
    bool m_ok = false;
    std::string m_why, m_root, m_home;
    Target m_target;
    std::shared_ptr<RecordingApp> m_app;
};

// Test set-up on the shared file system.
void put(const std::string& path, std::string_view bytes);
std::string get(const std::string& path);
bool exists(const std::string& path);  // without following links
// "ok:<value dump>" or "err:<text>", for tables of expected outcomes.
std::string outcome(const Result<Json>& r);

// Replaces a tool on the SSH host's PATH (the remote ~/.local/bin comes first)
// for the lifetime of the object.
class RemoteTool {
public:
    RemoteTool(const std::string& remote_home, const std::string& name, const std::string& script);
    ~RemoteTool();

private:
    std::string m_path;
};

}  // namespace kd::test
