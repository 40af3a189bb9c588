/*
 * Starts child processes through posix_spawn, feeds and drains their pipes, reaps them, and kills
 * them with their descendants. Both ways of starting a child prepare file actions and go through
 * spawn_with; the returned Child holds the pid and our pipe ends until collect or another caller
 * takes them. Commands being collected share one locked list of pids: track adds a pid, try_wait
 * removes it in the same locked step that reaps it, and end_running_commands kills what is listed.
 * Signals must come before reaping, because a reaped pid may be reused.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kd {

using Clock = std::chrono::steady_clock;

namespace {

// In the default locale, error 2 (ENOENT) reads "No such file or directory (os error 2)".
std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Resetting the variable to -1 makes a repeated call do nothing, which collect relies on when it
// closes the same variables on several paths.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A child that dies or closes its input while we feed it gives EPIPE; the
// SIGPIPE that comes with it would end this whole process. It is blocked for
// the write and a pending one is taken back afterwards.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = ::write(fd, data, n);
    // Saved at once because the signal calls below may change errno, and collect needs it to tell
    // EPIPE from EAGAIN.
    int e = errno;
    if (w < 0 && e == EPIPE) {
        timespec zero{0, 0};
        // The zero timeout makes this a check, not a wait. It has to run before the old mask is
        // restored, or the pending SIGPIPE would be delivered at that moment.
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return w;
}

// An exit with 3 gives code 3 and signal 0; an end by SIGKILL gives code -1 and signal 9, so
// success() is false for it.
ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

// Loads our environment into a map, applies cmd.env in order and joins the pairs again. The last
// change to a name wins: setting A and then removing A leaves it out.
std::vector<std::string> build_env(const ProcessCommand& cmd) {
    std::map<std::string, std::string> vars;
    if (!cmd.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            // The split is at the first '=', so A=b=c gives the name A and the value b=c. Of two
            // entries with the same name, emplace keeps the first.
            vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (auto& [k, v] : cmd.env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The commands being collected, by pid, so that the way out can end them. A
// pid is taken out under the same lock as it is reaped: while it is listed it
// is still our unreaped child, and cannot name another process.
struct Running {
    std::mutex m;
    std::set<int> pids;
    // Set by end_running_commands and not cleared again. As it is read and written under m, a
    // command is either listed before the sweep or killed by track itself.
    bool ending = false;
};

Running& running() {
    static Running r;
    return r;
}

void track(int pid) {
    auto& r = running();
    std::unique_lock lock(r.m);
    // The sweep over the list has begun or is over, so this command would be missed. Its pid is
    // not reaped yet and still names our child, so the walk through /proc can run without the
    // lock.
    if (r.ending) {
        lock.unlock();
        kill_process_tree(static_cast<std::uint32_t>(pid));
        return;
    }
    r.pids.insert(pid);
}

}  // namespace

// Spawns with the signal mask cleared and every signal at its default, plus
// `group_flag` (a new process group or a new session); consumes `fa`.
static int spawn_with(const ProcessCommand& cmd, posix_spawn_file_actions_t* fa, short group_flag, pid_t* pid) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 asks for a new group whose id is the child's own pid, which is why kill_group can
    // signal -m_pid. With POSIX_SPAWN_SETSID the new session brings such a group by itself.
    if (group_flag & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program);
    for (auto& a : cmd.args) argv_s.push_back(a);
    // Pointers are taken only once argv_s is complete: growing it could move the strings and leave
    // earlier pointers dangling. argv_s and env_s must also outlive the spawn call.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = build_env(cmd);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // File actions run in the child before the program is executed, so a relative program path
    // containing a slash is resolved in cmd.cwd when that is set.
    int rc = cmd.program.find('/') == std::string::npos
                 ? posix_spawnp(pid, cmd.program.c_str(), fa, &attr, argv.data(), envp.data())
                 : posix_spawn(pid, cmd.program.c_str(), fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

Result<Child> Child::spawn(const ProcessCommand& cmd) {
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    // Pipe ends still at -1 are skipped, so this works after any step. err arrives by value, so
    // the closes cannot change the error being reported.
    auto fail = [&](int err) -> Result<Child> {
        for (int* p : {pin, pout, perr}) { close_fd(p[0]); close_fd(p[1]); }
        return Error(sys_error(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::generic);
    };
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
    // copy of a write end would hold back end-of-file. The dup2 actions below give this child its
    // copies.
    if (cmd.in == Stdio::piped && ::pipe2(pin, O_CLOEXEC) != 0) return fail(errno);
    if (cmd.out == Stdio::piped && ::pipe2(pout, O_CLOEXEC) != 0) return fail(errno);
    if (cmd.err == Stdio::piped && ::pipe2(perr, O_CLOEXEC) != 0) return fail(errno);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdio::inherit adds no action, so the child simply keeps our stream.
    auto wire = [&](Stdio how, int child_end, int target, int flags) {
        if (how == Stdio::piped) posix_spawn_file_actions_adddup2(&fa, child_end, target);
        else if (how == Stdio::null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    };
    wire(cmd.in, pin[0], 0, O_RDONLY);
    wire(cmd.out, pout[1], 1, O_WRONLY);
    wire(cmd.err, perr[1], 2, O_WRONLY);
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

    pid_t pid = -1;
    int rc = spawn_with(cmd, &fa, POSIX_SPAWN_SETPGROUP, &pid);
    // The posix_spawn calls return the error number itself, so errno is not consulted here.
    if (rc != 0) return fail(rc);

    Child c;
    c.m_pid = pid;
    // The child has its own copies by now. If we kept its output ends open, reads on m_out and
    // m_err would never reach end-of-file.
    close_fd(pin[0]);
    close_fd(pout[1]);
    close_fd(perr[1]);
    c.m_in = pin[1];
    c.m_out = pout[0];
    c.m_err = perr[0];
    return c;
}

Result<Child> Child::spawn_in_terminal(const ProcessCommand& cmd, const std::string& terminal_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened after setsid and without O_NOCTTY, the terminal becomes the new
    // session's controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, terminal_path.c_str(), O_RDWR, 0);
    // Output and error are copies of descriptor 0, so the terminal has to be opened first. That
    // also happens before the change of directory, so a relative terminal_path counts from our own
    // directory.
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

    pid_t pid = -1;
    int rc = spawn_with(cmd, &fa, POSIX_SPAWN_SETSID, &pid);
    if (rc != 0) return Error(sys_error(rc));
    Child c;
    c.m_pid = pid;  // the session leader: its pid is also its group's id
    return c;
}

Child::Child(Child&& o) noexcept
    : m_pid(std::exchange(o.m_pid, -1)),
      m_in(std::exchange(o.m_in, -1)),
      m_out(std::exchange(o.m_out, -1)),
      m_err(std::exchange(o.m_err, -1)),
      m_status(std::exchange(o.m_status, std::nullopt)) {}

// Closes the pipe ends held so far, which would otherwise leak; the process held before is neither
// killed nor waited for. The source is left without pid, pipes or status, so its destructor closes
// nothing.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(m_in);
        close_fd(m_out);
        close_fd(m_err);
        m_pid = std::exchange(o.m_pid, -1);
        m_in = std::exchange(o.m_in, -1);
        m_out = std::exchange(o.m_out, -1);
        m_err = std::exchange(o.m_err, -1);
        m_status = std::exchange(o.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    close_fd(m_in);
    close_fd(m_out);
    close_fd(m_err);
}

void Child::close_stdin() { close_fd(m_in); }

// An empty optional means the child still runs. The first successful reap stores the status, and
// later calls return it without touching the pid again.
Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return std::optional<ExitStatus>(*m_status);
    if (m_pid <= 0) return Error("no child process");
    int st = 0;
    pid_t r;
    {
        // Reaping and unlisting are one step under the lock, so end_running_commands cannot signal
        // a pid freed in between. WNOHANG keeps the lock short, and erasing a pid that was never
        // tracked does nothing.
        auto& run = running();
        std::lock_guard lock(run.m);
        do r = ::waitpid(m_pid, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r > 0) run.pids.erase(m_pid);
    }
    if (r < 0) return Error(sys_error(errno));
    if (r == 0) return std::optional<ExitStatus>();
    m_status = decode_status(st);
    return std::optional<ExitStatus>(*m_status);
}

Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return Error("no child process");
    // Waits for the exit without reaping, then reaps where try_wait does.
    siginfo_t info{};
    // WNOWAIT keeps the pid reserved until try_wait reaps it. The long wait happens here because
    // waiting under the list's lock would hold up other reaps and end_running_commands.
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Error(sys_error(errno));
    auto st = try_wait();
    if (!st) return std::move(st).error();
    if (!*st) return Error("the child's exit was not there to reap");
    return **st;
}

void Child::kill_group() {
    // Without this check an empty Child, whose pid is -1, would signal process 1 and then
    // everything we are allowed to signal. The second kill reaches the child even if it has moved
    // to another group.
    if (m_pid <= 0 || m_status) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
}

void Child::terminate() {
    if (m_pid <= 0 || m_status) return;
    ::kill(m_pid, SIGTERM);
}

void end_running_commands() {
    auto& r = running();
    std::lock_guard lock(r.m);
    r.ending = true;
    // The lock is held during the kills so that try_wait cannot reap a listed child and free its
    // pid meanwhile. Nothing is reaped here.
    for (int pid : r.pids) kill_process_tree(static_cast<std::uint32_t>(pid));
}

Child::ExitWatch Child::watch_exit() const {
    // If the call fails, or the child was reaped or never started, m_fd stays negative and
    // ExitWatch::wait sleeps for its fallback instead.
    ExitWatch w;
    // A pidfd becomes readable when the process exits, and stays so once reaped.
    if (m_pid > 0 && !m_status) w.m_fd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    return w;
}

Child::ExitWatch& Child::ExitWatch::operator=(ExitWatch&& o) noexcept {
    if (this != &o) {
        close_fd(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

Child::ExitWatch::~ExitWatch() { close_fd(m_fd); }

void Child::ExitWatch::wait(std::chrono::milliseconds fallback) {
    if (m_fd < 0) {
        std::this_thread::sleep_for(fallback);
        return;
    }
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, -1);
    while (r < 0 && errno == EINTR);
    // A failed poll (it should not) falls back to checking now and then.
    if (r < 0) std::this_thread::sleep_for(fallback);
}

// One poll loop serves up to three pipes until they are closed and the exit is seen. Each turn
// moves what is ready, then checks the exit and the limit or, after the exit, the drain deadline.
// The pipe ends are taken out of child, so they are gone from it afterwards.
Result<Collected> collect(Child& child, const CollectOptions& opts, CollectError* detail) {
    Collected res;
    // Listed before any data moves, so that end_running_commands can reach it. If the program is
    // already ending, track kills the child here and the loop just sees its exit.
    if (child.pid() > 0 && !child.reaped()) track(child.pid());
    int in = opts.input ? child.take_stdin() : -1;
    // Closing stdin gives end-of-file, so a child that reads its input does not wait for data that
    // will not come.
    if (!opts.input) child.close_stdin();
    int out = child.take_stdout();
    int err = child.take_stderr();
    std::string_view pending = opts.input.value_or(std::string_view());
    // Non-blocking, because a payload larger than the pipe's free space would hold us in write
    // while the child is stuck on its own full output. An empty input sends just end-of-file.
    if (in >= 0) {
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        if (pending.empty()) close_fd(in);
    }
    auto started = Clock::now();
    std::optional<Clock::time_point> drain_deadline;  // set once the child is gone
    bool exited = false;
    std::string write_error;
    char buf[65536];

    while (out >= 0 || err >= 0 || in >= 0 || !exited) {
        std::vector<pollfd> fds;
        if (in >= 0) fds.push_back({in, POLLOUT, 0});
        if (out >= 0) fds.push_back({out, POLLIN, 0});
        if (err >= 0) fds.push_back({err, POLLIN, 0});
        int wait_ms = static_cast<int>(opts.poll_interval.count());
        if (!fds.empty()) {
            // The timeout bounds how late an exit or the limit is noticed while the pipes are
            // quiet. After the exit, steps of 20 ms suit the short drain deadline. On EINTR
            // revents is still zero, so the turn goes on to the checks.
            int n = ::poll(fds.data(), fds.size(), exited ? 20 : wait_ms);
            if (n < 0 && errno != EINTR) break;
        } else if (!exited) {
            std::this_thread::sleep_for(opts.poll_interval);
        }
        for (auto& p : fds) {
            // A hang-up can set revents without POLLIN; the read below then returns 0 and the pipe
            // is closed.
            if (!p.revents) continue;
            if (p.fd == in) {
                ssize_t w = write_no_sigpipe(in, pending.data(), pending.size());
                // A write may take only a part: if 65536 of 100000 bytes go through, 34464 stay in
                // pending for a later turn. Closing after the last byte gives the child its
                // end-of-file.
                if (w > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(w));
                    if (pending.empty()) close_fd(in);
                } else if (w < 0 && errno == EPIPE) {
                    // The child closed its input: the rest is not wanted. Its
                    // exit status decides, as it does when the exit is seen first.
                    res.input_cut = true;
                    close_fd(in);
                } else if (w == 0) {
                    write_error = "failed to write whole buffer";
                    close_fd(in);
                } else if (errno != EINTR && errno != EAGAIN) {
                    write_error = sys_error(errno);
                    close_fd(in);
                }
            } else {
                int& fd = p.fd == out ? out : err;
                std::string& sink = p.fd == out ? res.out : res.err;
                ssize_t r = ::read(fd, buf, sizeof buf);
                if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
                else if (r == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
            }
        }
        // The child is neither killed nor reaped on this path; it stays with the caller.
        if (!write_error.empty()) break;
        if (!exited) {
            auto st = child.try_wait();
            if (!st.ok()) {
                close_fd(in);
                close_fd(out);
                close_fd(err);
                return Error("failed to wait on command: " + st.error().text);
            }
            if (st.value()) {
                exited = true;
                res.status = **st;
                if (in >= 0 && !pending.empty()) res.input_cut = true;
                close_fd(in);  // nobody reads it any more
                // What is left in the pipes is read for up to 500 ms. Without a deadline, a
                // background process that inherited them could keep the loop going for as long as
                // it lives.
                drain_deadline = Clock::now() + std::chrono::milliseconds(500);
            } else if (opts.limit && Clock::now() - started >= *opts.limit) {
                res.timed_out = true;
                // The tree goes first, since its walk needs parent links that change once the
                // child dies.
                if (opts.kill_tree && child.pid() > 0) kill_process_tree(static_cast<std::uint32_t>(child.pid()));
                child.kill_group();
                // SIGKILL cannot be caught, so the exit will follow. This reaps the child and
                // takes it off the list; the status shows signal 9 unless the child ended by
                // itself just before.
                auto w = child.wait();
                if (w.ok()) res.status = *w;
                exited = true;
                close_fd(in);
                drain_deadline = Clock::now() + std::chrono::milliseconds(200);
            }
        } else if (drain_deadline && Clock::now() >= *drain_deadline) {
            // A descendant outside the group still holds the pipes: stop reading.
            break;
        }
    }
    close_fd(in);
    close_fd(out);
    close_fd(err);
    if (!write_error.empty()) {
        if (detail) *detail = {write_error, true};
        return Error(write_error);
    }
    return res;
}

namespace {
struct ProcStat {
    int pid;
    char state;
    int ppid, pgrp, session;
};

// Calls `f` with the state and ids of every process in /proc that can be read.
template <class F> void for_each_process(F&& f) {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long p = std::strtol(e->d_name, &end, 10);
        // Keeps entries whose whole name is a positive number: "42" passes, "self" and "meminfo"
        // do not.
        if (!end || *end || p <= 0) continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* fp = std::fopen(path.c_str(), "r");
        // A process may end between the listing and this open; it is then skipped.
        if (!fp) continue;
        char line[1024];
        std::size_t n = std::fread(line, 1, sizeof line - 1, fp);
        std::fclose(fp);
        line[n] = 0;
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        const char* rp = std::strrchr(line, ')');
        // For "42 (a) b) S 1 42 42" the scan starts after "b)" and gives state S, parent 1, group
        // 42 and session 42.
        ProcStat st{static_cast<int>(p), 0, 0, 0, 0};
        if (!rp || std::sscanf(rp + 1, " %c %d %d %d", &st.state, &st.ppid, &st.pgrp, &st.session) != 4) continue;
        f(st);
    }
    ::closedir(d);
}
}  // namespace

void kill_process_tree(std::uint32_t pid) {
    // Zero would make the group signal below hit our own process group, and a larger value would
    // turn negative in the cast to int.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    // Descendants by parent link, found before anything dies and gets re-parented.
    std::map<int, std::vector<int>> children;
    for_each_process([&](const ProcStat& p) { children[p.ppid].push_back(p.pid); });
    std::vector<int> todo{static_cast<int>(pid)};
    std::set<int> seen;
    // With 10 the parent of 11 and 11 the parent of 12, starting at 10 fills seen with 10, 11 and
    // 12. /proc is not read in one instant, so links could form a loop; seen stops a second visit.
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        if (!seen.insert(p).second) continue;
        for (int c : children[p]) todo.push_back(c);
    }
    ::kill(-static_cast<int>(pid), SIGKILL);
    for (int p : seen) ::kill(p, SIGKILL);
}

void kill_session(int sid) {
    if (sid <= 1) return;
    // Until a pass finds nobody: a member may fork while the previous pass runs.
    for (int pass = 0; pass < 8; ++pass) {
        bool found = false;
        for_each_process([&](const ProcStat& p) {
            // Zombies cannot be killed again; counting them would keep found true and use up the
            // passes for nothing.
            if (p.state == 'Z' || (p.session != sid && p.pgrp != sid)) return;
            ::kill(static_cast<pid_t>(p.pid), SIGKILL);
            found = true;
        });
        if (!found) return;
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below
        // 0x80, and fails; E2 82 AC decodes to 0x20AC and passes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    static constexpr const char* repl = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
        // The length comes from the lead byte alone; 0 marks a byte that cannot start a sequence,
        // such as FF or a stray continuation byte.
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Take the longest valid prefix of a sequence; an invalid one becomes one U+FFFD.
        std::size_t good = 0;
        if (len && i + len <= n && is_valid_utf8(s.substr(i, len))) good = len;
        if (good) {
            out.append(s.substr(i, good));
            i += good;
        } else {
            out.append(repl);
            // skip the lead byte and any continuation bytes that belonged to it
            ++i;
            std::size_t k = 1;
            // For E2 82 41 this skips 82 along with the lead byte but stops at 41, so the output
            // is one U+FFFD followed by "A".
            while (len && k < len && i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) { ++i; ++k; }
        }
    }
    return out;
}

// Text made only of white space gives an empty string.
std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string> process_arguments() {
    // /proc/self/cmdline holds argv as NUL-terminated strings.
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string raw;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0;
    // Empty arguments are kept: the bytes "a", NUL, NUL, "b", NUL give "a", "" and "b". A last
    // piece without its NUL still counts.
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace kd
