#include "office_mcp/bridge_client.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/tcp.h"

namespace kd::office_mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds write_wait{10000};

enum class State { waiting, ready, closed };

void trim(std::string_view& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
}

// One command handed to the bridge, from `send` until its outcome is taken.
struct Call {
    std::string command_id;
    json command;  // until it is written
    Clock::time_point started = Clock::now();
    std::mutex lock;
    std::condition_variable changed;
    std::string id;  // the call id, once written
    Clock::time_point sent_at;
    bool sent = false;
    std::optional<json> outcome;

    void finish(json value) {
        {
            std::lock_guard l(lock);
            if (outcome) return;
            outcome = std::move(value);
        }
        changed.notify_all();
    }
};

}  // namespace

// Lock order: state_lock before pending_lock, a call's lock or write_lock.
// The reader takes pending_lock and a call's lock without state_lock; nothing
// waits while holding a lock but on that lock's own condition.
struct BridgeClient::Impl {
    TcpStream stream;
    Waits waits;
    OnClosed on_closed;

    std::mutex write_lock;
    std::condition_variable write_ready;
    std::deque<std::string> to_write;
    bool writer_stopped = false;

    std::mutex pending_lock;
    std::map<std::string, std::shared_ptr<Call>> pending;

    std::mutex state_lock;
    State state = State::waiting;
    std::uint64_t next_id = 1;
    // Calls sent before the hello_ok, in the order they were sent.
    std::deque<std::shared_ptr<Call>> awaiting_ready;

    void queue_line(const json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        {
            std::lock_guard l(write_lock);
            if (writer_stopped) return;
            to_write.push_back(std::move(line));
        }
        write_ready.notify_one();
    }

    void stop_writer() {
        {
            std::lock_guard l(write_lock);
            writer_stopped = true;
            to_write.clear();
        }
        write_ready.notify_all();
    }

    // A failed write does not end the call: the reader sees the connection
    // end, or the call runs out of time.
    void write_loop() {
        for (;;) {
            std::string line;
            {
                std::unique_lock l(write_lock);
                write_ready.wait(l, [&] { return writer_stopped || !to_write.empty(); });
                if (writer_stopped) return;
                line = std::move(to_write.front());
                to_write.pop_front();
            }
            (void)stream.write_all(line, write_wait);
        }
    }

    // Under state_lock, the state ready: the call takes the next id and its
    // place in the writer's queue, so ids and lines follow the sending order.
    void dispatch(const std::shared_ptr<Call>& call) {
        std::string id = std::to_string(next_id++);
        {
            std::lock_guard l(pending_lock);
            pending[id] = call;
        }
        json msg = json::object();
        msg["type"] = "call";
        msg["id"] = id;
        {
            std::lock_guard l(call->lock);
            call->id = id;
            call->sent = true;
            call->sent_at = Clock::now();
            msg["command"] = std::move(call->command);
            call->command = nullptr;
        }
        call->changed.notify_all();
        queue_line(msg);
    }

    void send(const std::shared_ptr<Call>& call) {
        std::lock_guard l(state_lock);
        if (state == State::ready) dispatch(call);
        else if (state == State::waiting) awaiting_ready.push_back(call);
        else call->finish(bridge_failure(call->command_id, "unknown", "office bridge unavailable"));
    }

    json await(const std::shared_ptr<Call>& call) {
        std::unique_lock l(call->lock);
        if (!call->changed.wait_until(l, call->started + waits.ready, [&] { return call->sent || call->outcome; })) {
            l.unlock();
            bool withdrawn = false;
            {
                std::lock_guard s(state_lock);
                for (auto it = awaiting_ready.begin(); it != awaiting_ready.end(); ++it)
                    if (*it == call) {
                        awaiting_ready.erase(it);
                        withdrawn = true;
                        break;
                    }
            }
            if (withdrawn) return bridge_failure(call->command_id, "unknown", "office bridge unavailable");
            l.lock();  // the hello_ok came meanwhile and the call went out
        }
        if (call->outcome) return *call->outcome;
        if (call->changed.wait_until(l, call->sent_at + waits.reply, [&] { return call->outcome.has_value(); }))
            return *call->outcome;
        std::string id = call->id;
        l.unlock();
        {
            std::lock_guard p(pending_lock);
            pending.erase(id);
        }
        l.lock();
        // The reader may have taken the call just before the erase.
        if (call->outcome) return *call->outcome;
        return bridge_failure(call->command_id, "unknown", "office bridge call timed out");
    }

    void fail_pending() {
        std::deque<std::shared_ptr<Call>> unready;
        {
            std::lock_guard l(state_lock);
            // Closed whatever it was: a call sent from now on fails at once
            // rather than wait its whole time on a connection that is gone.
            state = State::closed;
            unready.swap(awaiting_ready);
        }
        stop_writer();
        for (auto& call : unready) call->finish(bridge_failure(call->command_id, "unknown", "office bridge unavailable"));
        std::map<std::string, std::shared_ptr<Call>> taken;
        {
            std::lock_guard l(pending_lock);
            taken.swap(pending);
        }
        for (auto& [id, call] : taken)
            call->finish(bridge_failure(call->command_id, "unknown", "control connection closed"));
    }

    void handle(std::string_view line) {
        trim(line);
        if (line.empty()) return;
        json msg = json::parse(line.begin(), line.end(), nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
        const std::string& type = msg["type"].get_ref<const std::string&>();
        if (type == "hello_ok") {
            std::lock_guard l(state_lock);
            if (state != State::waiting) return;
            state = State::ready;
            // The calls that waited for it go out first, in their order.
            for (auto& call : awaiting_ready) dispatch(call);
            awaiting_ready.clear();
        } else if (type == "result" && msg.contains("id") && msg["id"].is_string()) {
            std::shared_ptr<Call> call;
            {
                std::lock_guard l(pending_lock);
                auto it = pending.find(msg["id"].get<std::string>());
                if (it == pending.end()) return;
                call = std::move(it->second);
                pending.erase(it);
            }
            call->finish(msg.contains("result") ? msg["result"] : json());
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
    if (text.empty()) return std::nullopt;
    // Leading zeros are digits like any other; only the value is bounded.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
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
    impl->queue_line(hello);
    // Both threads keep the connection alive for as long as they run; the
    // reader ends the process (through on_closed) when the connection ends.
    std::thread([impl] { impl->write_loop(); }).detach();
    std::thread([impl] { impl->read_loop(); }).detach();
    return std::shared_ptr<BridgeClient>(new BridgeClient(impl));
}

BridgeClient::~BridgeClient() {
    m->stop_writer();
    m->stream.shutdown_both();
}

BridgeClient::Outcome BridgeClient::send(const json& command) {
    auto call = std::make_shared<Call>();
    if (command.is_object() && command.contains("commandId") && command["commandId"].is_string())
        call->command_id = command["commandId"].get<std::string>();
    call->command = command;
    m->send(call);
    return [impl = m, call] { return impl->await(call); };
}

}  // namespace kd::office_mcp
