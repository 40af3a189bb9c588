#include "office_mcp/bridge_client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/tcp.h"

namespace kd::office_mcp {

namespace {

constexpr std::chrono::milliseconds write_wait{10000};

enum class State { waiting, ready, closed };

void trim(std::string_view& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
}

}  // namespace

struct BridgeClient::Impl {
    TcpStream stream;
    Waits waits;
    OnClosed on_closed;
    std::mutex write_lock;
    std::atomic<std::uint64_t> next_id{1};

    std::mutex pending_lock;
    std::map<std::string, std::shared_ptr<std::promise<json>>> pending;

    std::mutex state_lock;
    std::condition_variable state_changed;
    State state = State::waiting;

    void write_line(const json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        std::lock_guard l(write_lock);
        (void)stream.write_all(line, write_wait);
    }

    void fail_pending() {
        {
            std::lock_guard l(state_lock);
            if (state == State::waiting) state = State::closed;
        }
        state_changed.notify_all();
        std::map<std::string, std::shared_ptr<std::promise<json>>> taken;
        {
            std::lock_guard l(pending_lock);
            taken.swap(pending);
        }
        for (auto& [id, slot] : taken) slot->set_value(bridge_failure("", "unknown", "control connection closed"));
    }

    void handle(std::string_view line) {
        trim(line);
        if (line.empty()) return;
        json msg = json::parse(line.begin(), line.end(), nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
        const std::string& type = msg["type"].get_ref<const std::string&>();
        if (type == "hello_ok") {
            {
                std::lock_guard l(state_lock);
                state = State::ready;
            }
            state_changed.notify_all();
        } else if (type == "result" && msg.contains("id") && msg["id"].is_string()) {
            std::shared_ptr<std::promise<json>> slot;
            {
                std::lock_guard l(pending_lock);
                auto it = pending.find(msg["id"].get<std::string>());
                if (it == pending.end()) return;
                slot = std::move(it->second);
                pending.erase(it);
            }
            slot->set_value(msg.contains("result") ? msg["result"] : json());
        }
    }

    void read_loop() {
        std::string buffer;
        char chunk[8192];
        for (;;) {
            long n = stream.read_some(chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0, nl;
            bool bad = false;
            while ((nl = buffer.find('\n', start)) != std::string::npos) {
                std::string_view line(buffer.data() + start, nl - start);
                start = nl + 1;
                if (!is_valid_utf8(line)) {
                    bad = true;
                    break;
                }
                handle(line);
            }
            if (bad) break;
            buffer.erase(0, start);
        }
        fail_pending();
        if (on_closed) on_closed();
    }
};

std::optional<std::uint16_t> parse_bridge_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

json bridge_failure(const std::string& command_id, std::string_view code, std::string_view message) {
    json error = json::object();
    error["code"] = code;
    error["message"] = message;
    json f = json::object();
    f["commandId"] = command_id;
    f["ok"] = false;
    f["error"] = std::move(error);
    return f;
}

std::shared_ptr<BridgeClient> BridgeClient::connect_from_env(OnClosed on_closed) {
    const char* port_text = std::getenv("OFFICE_BRIDGE_PORT");
    const char* token = std::getenv("OFFICE_BRIDGE_TOKEN");
    if (!port_text || !token || !*token || !is_valid_utf8(token)) return nullptr;
    auto port = parse_bridge_port(port_text);
    if (!port) return nullptr;
    return connect(*port, token, std::move(on_closed));
}

std::shared_ptr<BridgeClient> BridgeClient::connect(std::uint16_t port, const std::string& token, OnClosed on_closed,
                                                    Waits waits) {
    auto stream = TcpStream::connect_loopback(port);
    if (!stream.ok()) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->stream = std::move(stream).value();
    impl->waits = waits;
    impl->on_closed = std::move(on_closed);
    json hello = json::object();
    hello["type"] = "hello";
    hello["token"] = token;
    impl->write_line(hello);
    // The reader keeps the connection alive for as long as it runs; it ends
    // the process (through on_closed) when the connection ends.
    std::thread([impl] { impl->read_loop(); }).detach();
    return std::shared_ptr<BridgeClient>(new BridgeClient(impl));
}

BridgeClient::~BridgeClient() { m->stream.shutdown_both(); }

json BridgeClient::call(const json& command) {
    std::string command_id =
        command.is_object() && command.contains("commandId") && command["commandId"].is_string() ? command["commandId"].get<std::string>() : "";
    {
        std::unique_lock l(m->state_lock);
        m->state_changed.wait_for(l, m->waits.ready, [&] { return m->state != State::waiting; });
        if (m->state != State::ready) return bridge_failure(command_id, "unknown", "office bridge unavailable");
    }
    std::string id = std::to_string(m->next_id.fetch_add(1));
    auto slot = std::make_shared<std::promise<json>>();
    auto reply = slot->get_future();
    {
        std::lock_guard l(m->pending_lock);
        m->pending[id] = slot;
    }
    json msg = json::object();
    msg["type"] = "call";
    msg["id"] = id;
    msg["command"] = command;
    m->write_line(msg);
    if (reply.wait_for(m->waits.reply) == std::future_status::ready) {
        json r = reply.get();
        // The closing failure is made without the command's id; give it back.
        if (r.is_object() && r.contains("commandId") && r["commandId"] == "" && r.contains("ok") && r["ok"] == false &&
            r.contains("error") && r["error"].is_object() && r["error"].value("message", "") == "control connection closed")
            r["commandId"] = command_id;
        return r;
    }
    {
        std::lock_guard l(m->pending_lock);
        m->pending.erase(id);
    }
    // The reader may have taken the slot just before the erase.
    if (reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return reply.get();
    return bridge_failure(command_id, "unknown", "office bridge call timed out");
}

}  // namespace kd::office_mcp
