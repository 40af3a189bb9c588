/*
 * Supplies the native tests with scratch folders, a replaceable HOME, an application that records
 * its events, shell lines and a loopback sshd. Folders and environment changes are undone by
 * destructors, while the sshd starts on first use, serves the whole process and is stopped at
 * exit. Environment changes hold for the entire process, so commands started through sh() inherit
 * them.
 */
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace kd::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kd-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    m_path = buf.data();
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedHome::ScopedHome(const std::string& home) {
    for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const char* v = std::getenv(k);
        // An unset variable is saved as nullopt and not as empty text, so the destructor can unset
        // it again.
        m_saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

ScopedHome::~ScopedHome() {
    for (auto& [k, v] : m_saved) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

// Owned jointly by the application and its emit callback, so the callback always has a valid log
// to write to.
struct RecordingApp::Log {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<RecordedEvent> events;
};

RecordingApp::RecordingApp() : RecordingApp(std::make_shared<Log>()) {}

// The log is made before the base class is built, because the callback needs it and m_log does not
// exist yet at that point. The callback holds its own copy of the pointer, taken before the
// parameter is moved into m_log.
RecordingApp::RecordingApp(std::shared_ptr<Log> log)
    : HeadlessApp([log](std::string_view name, const Json& payload) {
          {
              std::lock_guard l(log->m);
              log->events.push_back({std::string(name), payload});
          }
          // Notifies after the lock is released, so a woken waiter does not block on it straight
          // away.
          log->cv.notify_all();
      }),
      m_log(std::move(log)) {}

std::vector<RecordedEvent> RecordingApp::events() const {
    std::lock_guard l(m_log->m);
    return m_log->events;
}

std::vector<RecordedEvent> RecordingApp::events_named(std::string_view name) const {
    std::lock_guard l(m_log->m);
    std::vector<RecordedEvent> out;
    for (auto& e : m_log->events)
        if (e.name == name) out.push_back(e);
    return out;
}

bool RecordingApp::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred, int timeout_ms) const {
    std::unique_lock l(m_log->m);
    // The predicate is tested before the first wait, so earlier events count, and its last result
    // is returned on a time-out. It runs with the lock held: calling events() or clear() on this
    // application from inside it would deadlock.
    return m_log->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_log->events); });
}

void RecordingApp::clear() {
    std::lock_guard l(m_log->m);
    m_log->events.clear();
}

// Reads to the end of the output before collecting the status, so a background child that keeps
// the pipe open holds the call up.
std::string sh(const std::string& line, int* status) {
    std::string out;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    // Only a normal exit has a code: `exit 3` gives 3, while a shell ended by a signal gives -1,
    // as does a failed popen.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::vector<std::string> command_lines_with(const std::string& secret, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::vector<std::string> hits;
    // Only this thread touches `hits` until the join, so the list needs no lock; the flag is
    // atomic because both threads use it. Each hit is the full ps listing, not just the matching
    // line.
    std::thread sampler([&] {
        while (!done) {
            std::string ps = sh("ps -eo args 2>/dev/null");
            if (ps.find(secret) != std::string::npos) hits.push_back(ps);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    work();
    done = true;
    sampler.join();
    return hits;
}

std::string source_dir() {
    const char* s = std::getenv("KD_SOURCE_DIR");
    return s ? s : KD_SOURCE_DIR_DEFAULT;
}

std::string binary_dir() {
    const char* s = std::getenv("KD_BINARY_DIR");
    return s ? s : KD_BINARY_DIR_DEFAULT;
}

SshFixture& SshFixture::shared() {
    static SshFixture* f = new SshFixture();  // stopped by the atexit hook below
    // Tests may set PATH for themselves; the fixture's ssh goes first again on every use.
    if (f->m_ok) {
        const char* path = std::getenv("PATH");
        std::string now = path ? path : "";
        // A prefix test that keeps PATH from growing with each call. The colon is part of it, so a
        // folder whose name merely begins the same way does not match.
        if (now.rfind(f->m_bin + ":", 0) != 0) {
            // An empty PATH is replaced by the usual system folders, since a bare trailing colon
            // would stand for the current folder.
            std::string joined = f->m_bin + ":" + (now.empty() ? std::string("/usr/bin:/bin") : now);
            ::setenv("PATH", joined.c_str(), 1);
        }
    }
    return *f;
}

SshFixture::SshFixture() {
    TempDir* holder = new TempDir();  // kept for the process; removed at exit
    m_dir = holder->path();  // unique: the aliases are named after it
    int st = 0;
    std::string out = sh("'" + source_dir() + "/peers/sshd/sshd-fixture' start '" + m_dir + "' 2>&1", &st);
    if (st != 0) {
        m_reason = "sshd fixture failed: " + out;
        return;
    }
    std::istringstream in(out);
    std::string line, bin;
    while (std::getline(in, line)) {
        // Error output is mixed into this text, so lines without `=` are skipped. The split is at
        // the first `=`, so a value may contain more of them: `KD_SSH_BIN=/a=b` gives `/a=b`.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "KD_SSH_ALIAS") m_alias = v;
        else if (k == "KD_SSH_REMOTE_HOME") m_remote_home = v;
        else if (k == "KD_SSH_ZSH_ALIAS") m_zsh_alias = v;
        else if (k == "KD_SSH_ZSH_HOME") m_zsh_home = v;
        else if (k == "KD_SSH_PLAIN_ALIAS") m_plain_alias = v;
        else if (k == "KD_SSH_PLAIN_HOME") m_plain_home = v;
        else if (k == "KD_SSH_PLAIN_UID") m_plain_uid = static_cast<unsigned>(std::stoul(v));
        else if (k == "KD_SSH_REMOTE_TMP") m_remote_tmp = v;
        else if (k == "KD_SSH_LOCAL_HOME") m_local_home = v;
        else if (k == "KD_SSH_BIN") bin = m_bin = v;
    }
    // Only the alias and the ssh folder are required; other fields may stay empty and the fixture
    // still counts as available.
    m_ok = !m_alias.empty() && !bin.empty();
    if (!m_ok) m_reason = "sshd fixture printed no alias: " + out;
    if (m_ok) {
        const char* path = std::getenv("PATH");
        std::string joined = bin + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", joined.c_str(), 1);
    }
    // atexit takes a plain function pointer, so the lambda cannot capture and the command has to
    // live in a static. The string is constructed before the hook is registered, so it is
    // destroyed only after the hook has run.
    static std::string stop_line;
    stop_line = "'" + source_dir() + "/peers/sshd/sshd-fixture' stop '" + m_dir + "' >/dev/null 2>&1; rm -rf '" +
                holder->path() + "'";
    std::atexit([] { (void)std::system(stop_line.c_str()); });
}

SshFixture::~SshFixture() = default;

bool in_ci() {
    const char* ci = std::getenv("CI");
    // Unset, empty, `false` and `0` mean no CI; any other value, even `no`, means CI.
    return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    // One deadline covers the whole line, so a child that trickles out single bytes cannot extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // Reads one byte at a time so that nothing past the newline is consumed and the next call
        // starts on the next line. An empty result can mean a blank line, a time-out or the end of
        // the output.
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

const TempDir& test_certificates() {
    static TempDir dir;
    // The script runs once and its outcome is kept, so after a failure each later caller gets a
    // test failure too, not just the first.
    static bool made = [] {
        int st = 0;
        sh("node " + source_dir() + "/peers/hosted-mcp/certs.mjs " + dir.path() + " 2>&1", &st);
        return st == 0;
    }();
    if (!made) ADD_FAILURE() << "openssl could not make the test certificates";
    return dir;
}

}  // namespace kd::test
