/*
 * Turns JSON-RPC request lines into replies, and tool calls into commands for the bridge.
 * handle_line parses a line and answers everything but tools/call through handle_message; a tool
 * call goes through start_call, which looks the tool up, checks its arguments, numbers it and
 * hands over the command. The outcome, from the bridge or made up locally when there is none,
 * becomes a tool result in call_result_to_tool_result. m_running, guarded by m_lock, ties the
 * detached reply threads to wait_idle and calls_running, so a call must be counted before its
 * handover and uncounted only after its reply is written.
 */
#include "office_mcp/office_mcp.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "office_mcp/tool_schemas.h"
#include "platform/self.h"

namespace kd::office_mcp {

namespace {

constexpr std::string_view no_bridge_message = "office bridge control channel unavailable";

// Decides whether a required argument counts as given. An empty string does not, while 0, false
// and an empty array do. An unknown or empty type accepts anything but null, which is how
// properties without a declared type are treated.
bool passes(const json& value, std::string_view type) {
    if (type == "string") return value.is_string() && !value.get_ref<const std::string&>().empty();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    return !value.is_null();
}

std::string_view suffix(std::string_view type) {
    if (type == "string") return " (string)";
    if (type == "number") return " (number)";
    if (type == "boolean") return " (boolean)";
    if (type == "object") return " (object)";
    if (type == "array") return " (array)";
    return "";
}

// The result points into tools, so the caller must keep that list alive while it uses the entry.
const json* find_tool(const json& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t.is_object() && t.contains("name") && t["name"] == name) return &t;
    return nullptr;
}

// Has the shape of a failed bridge outcome, so call_result_to_tool_result can word local and
// bridge failures alike.
json failure(const std::string& command_id, std::string_view code, std::string_view message) {
    json error = json::object();
    error["code"] = code;
    error["message"] = message;
    json f = json::object();
    f["commandId"] = command_id;
    f["ok"] = false;
    f["error"] = std::move(error);
    return f;
}

json text_content(std::string text) {
    json item = json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    return json::array({std::move(item)});
}

}  // namespace

std::optional<OfficeSurface> parse_surface(std::string_view text) {
    if (text == "excel") return OfficeSurface::excel;
    if (text == "word") return OfficeSurface::word;
    if (text == "powerpoint") return OfficeSurface::powerpoint;
    return std::nullopt;
}

std::string_view surface_wire_name(OfficeSurface surface) {
    switch (surface) {
        case OfficeSurface::word: return "word";
        case OfficeSurface::powerpoint: return "powerpoint";
        case OfficeSurface::excel: break;
    }
    return "excel";
}

OfficeSurface surface_from_env() {
    const char* v = std::getenv("OFFICE_SURFACE");
    if (!v) return OfficeSurface::excel;
    // An unrecognised value, such as "Excel" with a capital, is treated like an unset variable.
    return parse_surface(v).value_or(OfficeSurface::excel);
}

json office_tool_error(std::string_view text) {
    json r = json::object();
    r["content"] = text_content(std::string(text));
    r["isError"] = true;
    return r;
}

// Goes through "required" in order and reports only the first failure. For Excel's set_range with
// range "A1" and no values, range passes and the result is "values" (array) is required. A
// property without a type gives the same message with no type in brackets.
std::optional<std::string> check_required(const json& tool, const json& arguments) {
    const json* schema = tool.contains("inputSchema") ? &tool["inputSchema"] : nullptr;
    if (!schema || !schema->is_object() || !schema->contains("required")) return std::nullopt;
    const json& required = (*schema)["required"];
    if (!required.is_array()) return std::nullopt;
    const json* props = schema->contains("properties") && (*schema)["properties"].is_object() ? &(*schema)["properties"] : nullptr;
    for (const auto& n : required) {
        if (!n.is_string()) continue;
        const std::string& name = n.get_ref<const std::string&>();
        std::string type;
        if (props && props->contains(name)) {
            const json& p = (*props)[name];
            if (p.is_object() && p.contains("type") && p["type"].is_string()) type = p["type"].get<std::string>();
        }
        auto it = arguments.is_object() ? arguments.find(name) : arguments.end();
        bool ok = arguments.is_object() && it != arguments.end() && passes(*it, type);
        if (!ok) return "\"" + name + "\"" + std::string(suffix(type)) + " is required.";
    }
    return std::nullopt;
}

// The tool must have "name" and "inputSchema", because indexing a const json object with a missing
// key is undefined; tool_entry sets both. Arguments the schema does not declare are dropped. For
// read_range with {"what":"text","x":1,"range":"A1"} the keys come out as op, commandId, range,
// what.
json build_command(const json& tool, const json& arguments, const std::string& command_id) {
    json command = json::object();
    command["op"] = tool["name"];
    command["commandId"] = command_id;
    const json& schema = tool["inputSchema"];
    if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return command;
    if (!arguments.is_object()) return command;
    for (const auto& [name, _] : schema["properties"].items()) {
        // Keeps a declared property of either name from overwriting the values set above.
        if (name == "op" || name == "commandId") continue;
        auto it = arguments.find(name);
        if (it != arguments.end() && !it->is_null()) command[name] = *it;
    }
    return command;
}

// Success needs "ok" to be exactly true; every other outcome becomes an error text. The value is
// sent as JSON text, so a string keeps its quotes and a missing value reads null. An outcome with
// no usable error object gives "unknown: ".
json call_result_to_tool_result(const json& outcome) {
    if (outcome.is_object() && outcome.contains("ok") && outcome["ok"] == true) {
        std::string text = outcome.contains("value") ? outcome["value"].dump(-1, ' ', false, json::error_handler_t::replace) : "null";
        json r = json::object();
        r["content"] = text_content(std::move(text));
        if (outcome.contains("truncated") && outcome["truncated"] == true) r["_meta"] = {{"truncated", true}};
        return r;
    }
    std::string code = "unknown", message, office_code;
    if (outcome.is_object() && outcome.contains("error") && outcome["error"].is_object()) {
        const json& e = outcome["error"];
        if (e.contains("code") && e["code"].is_string()) code = e["code"].get<std::string>();
        if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
        if (e.contains("officeCode") && e["officeCode"].is_string()) office_code = e["officeCode"].get<std::string>();
    }
    std::string text = code + ": " + message;
    if (outcome.is_object() && outcome.contains("error") && outcome["error"].is_object() &&
        outcome["error"].contains("officeCode") && outcome["error"]["officeCode"].is_string())
        text += " (office: " + office_code + ")";
    return office_tool_error(text);
}

Server::Server(OfficeSurface surface, BridgeCall bridge, LineWriter out)
    : m_surface(surface), m_bridge(std::move(bridge)), m_out(std::move(out)) {}

// Fills either result or outcome, never both. The checks come before the numbering, so a refused
// call uses up no number, and a bad argument is reported as such even when there is no bridge.
Server::Started Server::start_call(const json& params) {
    std::string name;
    json arguments = json::object();
    if (params.is_object()) {
        if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
        if (params.contains("arguments") && params["arguments"].is_object()) arguments = params["arguments"];
    }
    // This local list owns the entry that tool points at, so it has to live until the command is
    // built.
    json tools = tools_for_surface(m_surface);
    const json* tool = find_tool(tools, name);
    if (!tool) return {office_tool_error("Unknown tool: " + name), {}};
    if (auto bad = check_required(*tool, arguments)) return {office_tool_error(*bad), {}};
    // fetch_add returns the old value, so in process 4321 the first accepted call is mcp-4321-0
    // and the next mcp-4321-1. The process id keeps helpers running side by side on one host
    // apart.
    std::string command_id = "mcp-" + std::to_string(current_process_id()) + "-" + std::to_string(m_commands.fetch_add(1));
    json command = build_command(*tool, arguments, command_id);
    if (!m_bridge) return {call_result_to_tool_result(failure(command_id, "office_unavailable", no_bridge_message)), {}};
    return {std::nullopt, m_bridge(command)};
}

// The message must contain "id", which both callers check first. The id is echoed with its own
// type, be it number, string or null.
json Server::reply_to(const json& message, json result) {
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = message["id"];
    reply["result"] = std::move(result);
    return reply;
}

std::optional<json> Server::handle_message(const json& message) {
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    std::string method = message.contains("method") && message["method"].is_string() ? message["method"].get<std::string>() : "";
    json params = message.contains("params") ? message["params"] : json::object();
    if (method == "initialize") {
        json info = json::object();
        info["name"] = surface_wire_name(m_surface);
        info["version"] = version;
        json caps = json::object();
        caps["tools"] = json::object();
        json result = json::object();
        result["protocolVersion"] = protocol_version;
        result["capabilities"] = std::move(caps);
        result["serverInfo"] = std::move(info);
        return reply_to(message, std::move(result));
    }
    if (method == "ping") return reply_to(message, json::object());
    if (method == "tools/list") {
        json result = json::object();
        result["tools"] = tools_for_surface(m_surface);
        return reply_to(message, std::move(result));
    }
    if (method == "tools/call") {
        Started call = start_call(params);
        return reply_to(message, call.result ? std::move(*call.result) : call_result_to_tool_result(call.outcome()));
    }
    json error = json::object();
    // The JSON-RPC code for an unknown method.
    error["code"] = -32601;
    error["message"] = "method not found: " + method;
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = message["id"];
    reply["error"] = std::move(error);
    return reply;
}

void Server::handle_line(std::string_view line) {
    // Parsing with exceptions off yields a discarded value for bad JSON. Such a line has no id to
    // answer to, so it is dropped like a notification.
    json message = json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id")) return;
    bool is_call = message.contains("method") && message["method"] == "tools/call";
    if (!is_call) {
        if (auto reply = handle_message(message)) m_out(*reply);
        return;
    }
    // Counted as running before it is handed over: from then on the bridge
    // may fail it and end the process, which waits only for the calls that
    // are running, before this thread takes another step.
    {
        std::lock_guard l(m_lock);
        ++m_running;
    }
    // Numbered and handed over here, on the reading thread, so the bridge
    // gets the calls in the order they were read.
    Started call = start_call(message.contains("params") ? message["params"] : json::object());
    if (call.result) {
        m_out(reply_to(message, std::move(*call.result)));
        call_done();
        return;
    }
    // The outcome may take 70 s; it must not hold up ping or the next
    // request, so it is waited for, and replied to, on a thread of its own.
    std::thread([this, message = std::move(message), outcome = std::move(call.outcome)] {
        // The reply is written before the call is uncounted; the other way round, wait_idle could
        // return and the process end with this reply unsent.
        m_out(reply_to(message, call_result_to_tool_result(outcome())));
        call_done();
    }).detach();
}

void Server::call_done() {
    std::lock_guard l(m_lock);
    if (--m_running == 0) m_idle.notify_all();
}

void Server::wait_idle() {
    std::unique_lock l(m_lock);
    // The count is tested before sleeping, so this returns at once when nothing is running, and
    // again after each wake, so a spurious one does no harm.
    m_idle.wait(l, [&] { return m_running == 0; });
}

std::size_t Server::calls_running() {
    std::lock_guard l(m_lock);
    return m_running;
}

}  // namespace kd::office_mcp
