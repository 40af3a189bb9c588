// Terminals: interactive shells in pseudo-terminals on a target, for the front
// end's terminal emulator. Output streams out as "term://data" {id, data}
// events and the end as "term://exit" {id}; keystrokes come in through
// write_terminal.
//
// Each terminal has one reader thread (reads, decodes, emits; never touches
// TerminalState) and one writer thread with a queue, so that a write never
// blocks its caller even when the child stops reading. The page acknowledges
// what its emulator has taken (term_ack); the reader stops reading while a
// window of output is unacknowledged, so a flood costs bounded memory and
// loses nothing.
// The shell leads a session of its own; closing the terminal, or the program's
// exit, ends that whole session. On an SSH host the remote shell's session is
// ended from inside: a watcher started with it kills what is left once the
// shell is gone (the connection's end hangs up the shell alone). The commands run on the main thread; the
// table lock serialises writes, resizes and closes.
//
// In every terminal `kiro-cli` reaches the agent CLI with the user's key without
// the key entering the terminal's environment: locally through a key-free
// launcher script that runs this program's kiro-shim mode, on SSH hosts through
// the wrapper folder that target preparation installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct Invocation;
class TerminalState;

inline constexpr std::string_view no_such_terminal = "no such terminal";
inline constexpr std::string_view terminal_input_full = "terminal input is full";
inline constexpr std::string_view remote_launcher_dir = "$HOME/.kiro/dunvik-shim";
inline constexpr std::string_view local_launcher_name = "kiro-cli";
// Input queued for a child that does not read beyond this is refused.
inline constexpr std::size_t max_pending_input = 8 * 1024 * 1024;
// The most one event carries: what the terminal holds when it is read, up to
// this (a pseudo-terminal hands out 4 KiB a read; one event a read was most of
// a flood's cost on its way to the page).
inline constexpr std::size_t terminal_read_bytes = 64 * 1024;
// Output that comes within this of the last event's is a stream: when the
// terminal runs dry, what comes within `terminal_gather_time` of the first
// byte, up to `terminal_gather_bytes`, goes in the same event. A keystroke's
// echo after a pause goes at once.
inline constexpr std::chrono::milliseconds terminal_stream_gap{10};
inline constexpr std::chrono::milliseconds terminal_gather_time{2};
inline constexpr std::size_t terminal_gather_bytes = 16 * 1024;
// Output the page may have received and not yet taken (UTF-16 code units, as
// the page counts them) before the terminal is read again. The page takes a
// flood's plain lines at once, leaving out those its scroll-back would lose,
// and takes again only once it has written the lines it kept: the window
// holds what a fast program writes meanwhile (a take and its writing last a
// few frames), so the reading never waits for the page, and output the page
// must parse whole (colours on every line) is still read within Ctrl+C's
// patience.
inline constexpr std::uint64_t terminal_output_window = 8 * 1024 * 1024;
// What is still read from a terminal after its shell has exited.
inline constexpr std::size_t terminal_drain_bytes = 1024 * 1024;

// The length of UTF-8 text in UTF-16 code units (what the page's strings count).
std::uint64_t utf16_units(std::string_view utf8);

struct TerminalLaunch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set in this order
    std::optional<std::string> cwd;
};

// What runs in a terminal for the target. Locally: $SHELL (else /bin/sh) with
// TERM and, given a launcher folder, PATH = folder + ":" + PATH. On SSH:
// `ssh -tt` to the (checked) host with the remote line below.
Result<TerminalLaunch> terminal_launch(const Target& t, std::string_view cwd,
                                       std::optional<std::string_view> launcher_dir,
                                       std::optional<std::string_view> own_path = std::nullopt,
                                       std::optional<std::string_view> shell = std::nullopt);
std::string ssh_terminal_line(std::string_view cwd, std::optional<std::string_view> launcher_dir);

// The key-free launcher script for `program` (this desktop program).
std::string local_launcher_script(std::string_view program);
// Writes the launcher into the shim folder; its folder, or the failure text.
Result<std::string> write_local_launcher();

// Decodes a byte stream as UTF-8 piece by piece: a character split between two
// pieces is held back and completed by the next, never replaced.
class Utf8StreamDecoder {
public:
    std::string feed(std::string_view bytes);
    // The end of the stream: a held-back incomplete character becomes U+FFFD.
    std::string finish();

private:
    std::string m_held;
};

// The body of term_open. `target` none means the session's current target.
Result<std::uint64_t> open_terminal(const AppHandlePtr& app, std::optional<Target> target, const std::string& cwd,
                                    std::uint16_t rows, std::uint16_t cols);
Result<void> write_terminal(TerminalState& state, std::uint64_t id, std::string data);
Result<void> resize_terminal(TerminalState& state, std::uint64_t id, std::uint16_t rows, std::uint16_t cols);
// The page has taken `units` more of the terminal's output (UTF-16 code
// units); an unknown id is no error.
void acknowledge_terminal(TerminalState& state, std::uint64_t id, std::uint64_t units);
// Ends the terminal's whole session and forgets it; an unknown id is no error.
void close_terminal(TerminalState& state, std::uint64_t id);

}  // namespace kd

namespace kd::commands {

Result<Json> term_open(Invocation& inv);
Result<Json> term_write(Invocation& inv);
Result<Json> term_resize(Invocation& inv);
Result<Json> term_ack(Invocation& inv);
Result<Json> term_close(Invocation& inv);

}  // namespace kd::commands
