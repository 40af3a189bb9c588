// The Office MCP server: the program's "office-mcp" mode. It serves one Office
// surface's tools over MCP on standard input and output and forwards each tool
// call over the Office bridge (bridge_client.h) to the desktop application.
//
// The reading thread checks, numbers and hands over every tool call in the
// order the calls were read, so edits sent back to back reach the document in
// that order. The wait for a call's outcome then runs on a thread of its own,
// so ping and later requests are answered meanwhile and replies go out in the
// order the outcomes come, each carrying its request's id. Only the reply
// writer touches standard output. Nothing here uses GTK or WebKit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kd::office_mcp {

using json = nlohmann::ordered_json;

enum class OfficeSurface { excel, word, powerpoint };

inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view protocol_version = "2025-06-18";

// Exact, case-sensitive match of "excel", "word", "powerpoint".
std::optional<OfficeSurface> parse_surface(std::string_view text);
std::string_view surface_wire_name(OfficeSurface surface);
// OFFICE_SURFACE, falling back to Excel.
OfficeSurface surface_from_env();

// {"content":[{"type":"text","text":text}],"isError":true}
json office_tool_error(std::string_view text);
// The failing required argument's message, or none when all pass.
std::optional<std::string> check_required(const json& tool, const json& arguments);
// "op", "commandId", then the declared, non-null arguments in schema order.
json build_command(const json& tool, const json& arguments, const std::string& command_id);
json call_result_to_tool_result(const json& outcome);

class Server {
public:
    // Waits for a forwarded command's outcome (the bridge result).
    using Outcome = std::function<json()>;
    // Hands one command to the bridge without blocking and returns the wait
    // for its outcome; called on the reading thread, in the order read. Empty
    // when there is no bridge.
    using BridgeCall = std::function<Outcome(const json& command)>;
    using LineWriter = std::function<void(const json& reply)>;

    Server(OfficeSurface surface, BridgeCall bridge, LineWriter out);

    // One request line, on the reading thread. A tools/call is handed to the
    // bridge before this returns and replies from a thread of its own once its
    // outcome is known; everything else replies before this returns.
    void handle_line(std::string_view line);
    // The reply to one parsed request (none for notifications); blocks for a
    // tools/call until its outcome is known.
    std::optional<json> handle_message(const json& message);
    // Waits until no tool call is running. A call runs from before it is
    // handed to the bridge until its reply is written.
    void wait_idle();
    std::size_t calls_running();

private:
    // A checked and numbered call: its result at once, or the wait for it.
    struct Started {
        std::optional<json> result;
        Outcome outcome;
    };
    Started start_call(const json& params);
    json reply_to(const json& message, json result);
    // A running call has replied.
    void call_done();

    OfficeSurface m_surface;
    BridgeCall m_bridge;
    LineWriter m_out;
    std::atomic<std::uint64_t> m_commands{0};
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

}  // namespace kd::office_mcp
