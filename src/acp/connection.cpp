#include "acp/connection.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/pipe/pipe.h"

namespace kd {

std::string rpc_standard_message(int code) {
    switch (code) {
        case -32700: return "Parse error";
        case -32600: return "Invalid request";
        case -32601: return "Method not found";
        case -32602: return "Invalid params";
        case -32603: return "Internal error";
        default: return "Server error";
    }
}

std::string rpc_error_text(int code, std::string_view message, const Json* data) {
    std::string out = message.empty() ? std::to_string(code) : std::string(message);
    if (data && !data->is_null()) out += ": " + data->dump(2);
    return out;
}

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    int write_fd = -1;
    int read_fd = -1;
    Connection::Handlers handlers;

    std::mutex m;
    std::condition_variable writer_cv;
    std::deque<std::string> outbox;
    bool write_closed = false;  // no more writes: close() or a broken pipe
    bool ended = false;         // the reader saw the end of the child's output
    std::unordered_map<std::int64_t, OneshotSender<Result<Json>>> pending;
    std::atomic<std::int64_t> next_id{0};

    // Queues one message; false once writing has stopped.
    bool enqueue(const Json& msg) {
        std::string line;
        try {
            line = msg.dump();
        } catch (...) {
            return false;  // a text that is not UTF-8: nothing sensible to send
        }
        line.push_back('\n');
        {
            std::lock_guard l(m);
            if (write_closed) return false;
            outbox.push_back(std::move(line));
        }
        writer_cv.notify_one();
        return true;
    }

    void writer_loop() {
        for (;;) {
            std::string line;
            {
                std::unique_lock l(m);
                writer_cv.wait(l, [&] { return !outbox.empty() || write_closed; });
                if (outbox.empty()) break;  // closed and drained
                line = std::move(outbox.front());
                outbox.pop_front();
            }
            if (!pipe_write_all(write_fd, line)) {
                std::lock_guard l(m);
                write_closed = true;
                outbox.clear();
                break;
            }
        }
        pipe_close(write_fd);
    }

    void fail_all_pending() {
        std::unordered_map<std::int64_t, OneshotSender<Result<Json>>> calls;
        {
            std::lock_guard l(m);
            ended = true;
            write_closed = true;
            calls.swap(pending);
        }
        writer_cv.notify_all();
        for (auto& [id, tx] : calls) tx.send(Error(std::string(k_connection_closed_text), ErrorKind::closed));
    }

    void route(Json msg) {
        if (!msg.is_object()) return;
        auto method = msg.find("method");
        auto id = msg.find("id");
        if (method != msg.end() && method->is_string()) {
            std::string name = method->get<std::string>();
            Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
            if (id == msg.end() || id->is_null()) {
                if (handlers.notification) handlers.notification(name, params);
                return;
            }
            IncomingRequest req(weak_from_this(), *id);
            if (!handlers.request) {
                req.respond_error(k_rpc_method_not_found, rpc_standard_message(k_rpc_method_not_found));
                return;
            }
            auto self = shared_from_this();
            auto shared_req = std::make_shared<IncomingRequest>(std::move(req));
            spawn_task([self, name = std::move(name), params = std::move(params), shared_req] {
                self->handlers.request(name, params, std::move(*shared_req));
            });
            return;
        }
        if (id == msg.end() || !id->is_number_integer()) return;  // not an answer of ours
        OneshotSender<Result<Json>> tx;
        {
            std::lock_guard l(m);
            auto it = pending.find(id->get<std::int64_t>());
            if (it == pending.end()) return;  // abandoned or timed out
            tx = std::move(it->second);
            pending.erase(it);
        }
        auto err = msg.find("error");
        if (err != msg.end() && err->is_object()) {
            int code = err->value("code", 0);
            std::string message;
            if (auto mi = err->find("message"); mi != err->end() && mi->is_string()) message = mi->get<std::string>();
            const Json* data = err->contains("data") ? &(*err)["data"] : nullptr;
            tx.send(Error(rpc_error_text(code, message, data)));
            return;
        }
        tx.send(msg.contains("result") ? msg["result"] : Json(nullptr));
    }

    void reader_loop() {
        std::string buf;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            auto n = pipe_read(read_fd, chunk.data(), chunk.size());
            if (!n || *n == 0) break;
            std::size_t scan_from = buf.size();
            buf.append(chunk.data(), *n);
            std::size_t start = 0;
            for (;;) {
                auto nl = buf.find('\n', scan_from);
                if (nl == std::string::npos) break;
                std::string_view line(buf.data() + start, nl - start);
                if (!line.empty() && line.find_first_not_of(" \t\r") != std::string_view::npos) {
                    Json msg = Json::parse(line, nullptr, false);
                    if (!msg.is_discarded()) route(std::move(msg));
                }
                start = nl + 1;
                scan_from = start;
            }
            buf.erase(0, start);
        }
        pipe_close(read_fd);
        if (handlers.closed) handlers.closed();
        fail_all_pending();
    }
};

// ---------------------------------------------------------------------------

IncomingRequest::IncomingRequest(std::weak_ptr<ConnectionCore> core, Json id)
    : m_core(std::move(core)), m_id(new Json(std::move(id))) {}

IncomingRequest::IncomingRequest(IncomingRequest&& o) noexcept
    : m_core(std::move(o.m_core)), m_id(std::exchange(o.m_id, nullptr)) {}

IncomingRequest& IncomingRequest::operator=(IncomingRequest&& o) noexcept {
    if (this != &o) {
        if (m_id) respond_error(k_rpc_internal_error, rpc_standard_message(k_rpc_internal_error));
        m_core = std::move(o.m_core);
        m_id = std::exchange(o.m_id, nullptr);
    }
    return *this;
}

IncomingRequest::~IncomingRequest() {
    if (m_id) respond_error(k_rpc_internal_error, rpc_standard_message(k_rpc_internal_error));
}

void IncomingRequest::respond(Json result) {
    if (!m_id) return;
    std::unique_ptr<Json> id(std::exchange(m_id, nullptr));
    auto core = m_core.lock();
    if (!core) return;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = std::move(*id);
    msg["result"] = std::move(result);
    core->enqueue(msg);
}

void IncomingRequest::respond_error(int code, std::string message, Json data) {
    if (!m_id) return;
    std::unique_ptr<Json> id(std::exchange(m_id, nullptr));
    auto core = m_core.lock();
    if (!core) return;
    Json err = Json::object();
    err["code"] = code;
    err["message"] = std::move(message);
    if (!data.is_null()) err["data"] = std::move(data);
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = std::move(*id);
    msg["error"] = std::move(err);
    core->enqueue(msg);
}

// ---------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::start(int write_fd, int read_fd, Handlers handlers) {
    auto core = std::make_shared<ConnectionCore>();
    core->write_fd = write_fd;
    core->read_fd = read_fd;
    core->handlers = std::move(handlers);
    // Both threads own a share of the core: it lives until the child's output
    // ends and the outbox is drained, whoever drops the Connection first.
    std::thread([core] { core->writer_loop(); }).detach();
    std::thread([core] { core->reader_loop(); }).detach();
    return std::shared_ptr<Connection>(new Connection(core));
}

Connection::~Connection() { close(); }

Connection::PendingCall Connection::send_request(std::string_view method, Json params) {
    auto [tx, rx] = oneshot<Result<Json>>();
    std::int64_t id = m_core->next_id.fetch_add(1);
    {
        std::lock_guard l(m_core->m);
        if (m_core->write_closed || m_core->ended) {
            tx.send(Error(std::string(k_connection_closed_text), ErrorKind::closed));
            return {id, std::move(rx)};
        }
        m_core->pending.emplace(id, std::move(tx));
    }
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!m_core->enqueue(msg)) {
        OneshotSender<Result<Json>> failed;
        {
            std::lock_guard l(m_core->m);
            auto it = m_core->pending.find(id);
            if (it != m_core->pending.end()) {
                failed = std::move(it->second);
                m_core->pending.erase(it);
            }
        }
        if (failed) failed.send(Error(std::string(k_connection_closed_text), ErrorKind::closed));
    }
    return {id, std::move(rx)};
}

Result<Json> Connection::request(std::string_view method, Json params, std::optional<Duration> timeout) {
    auto call = send_request(method, std::move(params));
    if (!timeout) {
        auto v = call.reply.recv();
        if (!v) return Error(std::string(k_connection_closed_text), ErrorKind::closed);
        return std::move(*v);
    }
    RecvStatus st;
    auto v = call.reply.recv_for(*timeout, &st);
    if (v) return std::move(*v);
    abandon(call.id);
    if (st == RecvStatus::timed_out) return Error(std::string(k_request_timed_out_text), ErrorKind::timed_out);
    return Error(std::string(k_connection_closed_text), ErrorKind::closed);
}

void Connection::abandon(std::int64_t id) {
    OneshotSender<Result<Json>> tx;
    {
        std::lock_guard l(m_core->m);
        auto it = m_core->pending.find(id);
        if (it == m_core->pending.end()) return;
        tx = std::move(it->second);
        m_core->pending.erase(it);
    }
    tx.send(Error("request cancelled", ErrorKind::cancelled));
}

Result<void> Connection::notify(std::string_view method, Json params) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!m_core->enqueue(msg)) return Error(std::string(k_connection_closed_text), ErrorKind::closed);
    return {};
}

void Connection::close() {
    {
        std::lock_guard l(m_core->m);
        m_core->write_closed = true;
    }
    m_core->writer_cv.notify_all();
}

bool Connection::is_closed() const {
    std::lock_guard l(m_core->m);
    return m_core->ended || m_core->write_closed;
}

}  // namespace kd
