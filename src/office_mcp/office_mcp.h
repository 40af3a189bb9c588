// The Office MCP server: the program's "office-mcp" mode. It serves one Office
// surface's tools over MCP on standard input and output and forwards each tool
// call over the Office bridge (bridge_client.h) to the desktop application.
//
// Requests are served concurrently: a tool call that waits on the bridge runs
// on a thread of its own, so ping and other requests are answered meanwhile,
// each reply carrying its request's id. Only the reply writer touches standard
// output. Nothing here uses GTK or WebKit.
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
    // Forwards one command and returns its outcome; empty when there is no bridge.
    using BridgeCall = std::function<json(const json& command)>;
    using LineWriter = std::function<void(const json& reply)>;

    Server(OfficeSurface surface, BridgeCall bridge, LineWriter out);

    // One request line. tools/call runs on its own thread and replies from
    // there; everything else replies before this returns.
    void handle_line(std::string_view line);
    // The reply to one parsed request (none for notifications); blocks for a
    // tools/call until its outcome is known.
    std::optional<json> handle_message(const json& message);
    // Waits until no tool call is running.
    void wait_idle();
    std::size_t calls_running();

private:
    json tools_call(const json& params);

    OfficeSurface m_surface;
    BridgeCall m_bridge;
    LineWriter m_out;
    std::atomic<std::uint64_t> m_commands{0};
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

}  // namespace kd::office_mcp
