// Small fixtures shared by the native tests: a temporary folder, a recording
// application handle, and the loopback sshd.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/states.h"
#include "platform/json_util.h"

namespace kd::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

// Points HOME (and the XDG folders) at a folder for the lifetime of the object.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home);
    ~ScopedHome();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

struct RecordedEvent {
    std::string name;
    Json payload;
};

// A headless application that records every event it is asked to emit.
class RecordingApp : public HeadlessApp {
public:
    RecordingApp();
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    // Waits until `pred` holds over the events seen so far, or the time-out.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred, int timeout_ms = 10000) const;
    void clear();

private:
    struct Log;
    std::shared_ptr<Log> m_log;
    RecordingApp(std::shared_ptr<Log> log);
};

// The loopback OpenSSH server (peers/sshd/sshd-fixture). One per test binary;
// available() is false (with reason()) when sshd cannot start here. Starting it
// puts the fixture's ssh (which reads only the fixture's client settings) first
// on PATH, where the runner finds it.
class SshFixture {
public:
    static SshFixture& shared();
    bool available() const { return m_ok; }
    const std::string& reason() const { return m_reason; }
    // This account, with its own login shell and HOME remote_home().
    const std::string& alias() const { return m_alias; }
    const std::string& remote_home() const { return m_remote_home; }
    // The same account under another name whose login shell is zsh.
    const std::string& zsh_alias() const { return m_zsh_alias; }
    const std::string& zsh_home() const { return m_zsh_home; }
    // A user without privileges (uid plain_uid()), for permission cases.
    const std::string& plain_alias() const { return m_plain_alias; }
    const std::string& plain_home() const { return m_plain_home; }
    unsigned plain_uid() const { return m_plain_uid; }
    // TMPDIR of every session on the host.
    const std::string& remote_tmp() const { return m_remote_tmp; }
    const std::string& local_home() const { return m_local_home; }
    ~SshFixture();

private:
    SshFixture();
    bool m_ok = false;
    unsigned m_plain_uid = 0;
    std::string m_reason, m_dir, m_alias, m_remote_home, m_zsh_alias, m_zsh_home, m_plain_alias, m_plain_home,
        m_remote_tmp, m_local_home, m_bin;
};

// True on a CI machine (CI set and not "false"), where every SSH case must run.
bool in_ci();

// For a test that needs the loopback sshd: without one it is skipped on a
// developer's machine and fails in CI, so a green CI run never hides unrun cases.
#define KD_NEED_SSHD(fixture)                                                                   \
    do {                                                                                        \
        if (!(fixture).available()) {                                                           \
            if (::kd::test::in_ci()) FAIL() << "the loopback sshd is required in CI: " << (fixture).reason(); \
            GTEST_SKIP() << (fixture).reason();                                                 \
        }                                                                                       \
    } while (0)

// Samples every process's command line (ps -eo args) while `work` runs and
// returns the samples that hold `secret`: keys must never show there.
std::vector<std::string> command_lines_with(const std::string& secret, const std::function<void()>& work);

// Runs a shell line locally and returns its standard output (test set-up only).
std::string sh(const std::string& line, int* status = nullptr);
std::string source_dir();
std::string binary_dir();

// One line a child prints (without its newline), or what came before the
// time-out or the end of its output.
std::string read_line(int fd, int timeout_ms);

// The throw-away CA and server certificates the HTTPS stand-ins use, made once
// per test process.
const TempDir& test_certificates();

}  // namespace kd::test
