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
// available() is false (with reason()) when sshd cannot start here.
class SshFixture {
public:
    static SshFixture& shared();
    bool available() const { return m_ok; }
    const std::string& reason() const { return m_reason; }
    const std::string& alias() const { return m_alias; }
    const std::string& remote_home() const { return m_remote_home; }
    const std::string& local_home() const { return m_local_home; }
    ~SshFixture();

private:
    SshFixture();
    bool m_ok = false;
    std::string m_reason, m_dir, m_alias, m_remote_home, m_local_home;
};

// Samples every process's command line (ps -eo args) while `work` runs and
// returns the samples that hold `secret`: keys must never show there.
std::vector<std::string> command_lines_with(const std::string& secret, const std::function<void()>& work);

// Runs a shell line locally and returns its standard output (test set-up only).
std::string sh(const std::string& line, int* status = nullptr);
std::string source_dir();
std::string binary_dir();

}  // namespace kd::test
