// Child processes with piped standard streams, exit status and kill.
//
// Every child starts in a process group of its own (the Linux counterpart of a
// Windows job/console-less start), so that killing the group also ends the
// grandchildren it started. A Child kills only while it is still our unreaped
// child: after reaping, its pid may belong to someone else.
// A Child is owned by one thread at a time; its methods are not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd {

enum class Stdio { inherit, null, piped };

struct ProcessCommand {
    std::string program;  // searched on PATH when it holds no "/"
    std::vector<std::string> args;
    // Environment changes on top of ours: a value sets, none removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool clear_env = false;
    std::optional<std::string> cwd;
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;

    ProcessCommand& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    ProcessCommand& set_env(std::string k, std::string v) { env.emplace_back(std::move(k), std::move(v)); return *this; }
    ProcessCommand& remove_env(std::string k) { env.emplace_back(std::move(k), std::nullopt); return *this; }
};

struct ExitStatus {
    int code = -1;       // exit code, or -1 when ended by a signal
    int signal = 0;      // the ending signal, or 0
    bool success() const { return code == 0; }
};

class Child {
public:
    // Starts the command. Errors read as the system's text (strerror).
    static Result<Child> spawn(const ProcessCommand& cmd);
    // Starts the command as the leader of a new session whose controlling
    // terminal and standard streams are the terminal at `terminal_path` (the
    // far end of a pseudo-terminal). The stream settings of `cmd` are ignored.
    static Result<Child> spawn_in_terminal(const ProcessCommand& cmd, const std::string& terminal_path);

    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    ~Child();  // closes our pipe ends; never kills (dropping a handle keeps the process)

    int pid() const { return m_pid; }
    bool reaped() const { return m_status.has_value(); }

    // Pipe ends we hold (-1 when not piped or already taken). take_* hands the
    // descriptor over to the caller, who closes it.
    int stdin_fd() const { return m_in; }
    int stdout_fd() const { return m_out; }
    int stderr_fd() const { return m_err; }
    int take_stdin() { return std::exchange(m_in, -1); }
    int take_stdout() { return std::exchange(m_out, -1); }
    int take_stderr() { return std::exchange(m_err, -1); }
    void close_stdin();

    // Non-blocking: the status once the child has exited (and reaps it).
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    // SIGKILL to the child's whole process group, while it is unreaped.
    void kill_group();
    // SIGTERM to the child alone, while it is unreaped.
    void terminate();

    // Sleeps until this child has exited, without reaping it (try_wait does),
    // so the caller need not hold the Child meanwhile. Opened while unreaped.
    class ExitWatch {
    public:
        ExitWatch() = default;
        ExitWatch(ExitWatch&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
        ExitWatch& operator=(ExitWatch&& o) noexcept;
        ExitWatch(const ExitWatch&) = delete;
        ~ExitWatch();
        // Returns once the child has exited; where the system cannot tell
        // (no pidfd), after `fallback` at the latest, to be checked again.
        void wait(std::chrono::milliseconds fallback);

    private:
        friend class Child;
        int m_fd = -1;
    };
    ExitWatch watch_exit() const;

private:
    int m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::optional<ExitStatus> m_status;
};

// What a collected run gives back.
struct Collected {
    std::string out;
    std::string err;
    ExitStatus status;
    bool timed_out = false;
    bool input_cut = false;  // the child stopped reading before the whole input was through
};

// Feeds `input` (if any) to the child's stdin while draining stdout and stderr,
// so a large payload never deadlocks against a full output pipe. A child that
// closes its input or exits before taking all of it is no failure here: the
// rest is dropped (input_cut) and the exit status tells the outcome, so the
// result never depends on whether the exit or a refused write came first. Only
// other write errors fail the collection (write_failed). With a limit,
// the whole process group is killed once `limit` has passed; readers then get a
// short grace and are abandoned if a stray descendant still holds the pipes.
// `poll_interval` is how often the child's exit is checked.
struct CollectOptions {
    std::optional<std::string_view> input;
    std::optional<std::chrono::milliseconds> limit;
    std::chrono::milliseconds poll_interval{50};
    // At the limit, end every descendant found through /proc as well, not only
    // the group (clients whose helpers start groups of their own).
    bool kill_tree = false;
};
struct CollectError {
    std::string text;
    bool write_failed = false;  // the payload could not be written whole
};
Result<Collected> collect(Child& child, const CollectOptions& opts, CollectError* detail = nullptr);

// Ends a process and all its descendants: its process group, then any
// descendant found through /proc that left the group. Never reports anything.
void kill_process_tree(std::uint32_t pid);
// Ends every command still being collected (collect() above: the command
// runner's lines on every target, the engine's and the CLI's runs) with its
// descendants, and every one that starts from now on, at once: the program is
// quitting, and an ssh client left running would keep its remote command
// going after the program is gone. Called once, on the way out.
void end_running_commands();
// Ends every process whose session or process group is `sid` (a session
// leader's pid), wherever it was re-parented: what a terminal's shell left
// running in the background. Never reports anything.
void kill_session(int sid);

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims ASCII and Unicode-less white space (space, \t, \n, \r, \v, \f) at both ends.
std::string trim(std::string_view s);

// This process's own command line (argv, program path first), read from the
// system, for entries that take no arguments from their caller.
std::vector<std::string> process_arguments();

}  // namespace kd
