/*
 * Speaks line-framed JSON-RPC with a child process over two descriptors, using two detached
 * threads that share one core. Callers serialise messages into a bounded outbox, which the writer
 * thread drains in order; the reader thread cuts the child's output into lines and routes each
 * one. A request leaves a one-shot sender in a map under its id, and whoever takes that entry out
 * under the mutex completes the call. When the output ends, the closed handler runs first, then
 * the remaining calls fail, then the end signal fires. Since answers are delivered by the reader
 * thread, a handler must not wait there for one.
 */
#include "acp/connection.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/pipe/pipe.h"

namespace kd {

// Codes without a case of their own, whether inside the reserved range or not, get "Server error".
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

// An empty message with code -32000 gives "-32000"; the message "Internal error" with the string x
// as data gives Internal error: "x", quotes included, because the data is printed as JSON. Null
// data counts as none.
std::string rpc_error_text(int code, std::string_view message, const Json* data) {
    std::string out = message.empty() ? std::to_string(code) : std::string(message);
    if (data && !data->is_null()) out += ": " + data->dump(2);
    return out;
}

// The mutex guards the outbox, its byte count, the flags, the failure text, the pending map and
// the end-signal pair. Descriptors, handlers and limits are set before the threads start and are
// only read afterwards, so they need no lock.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    int write_fd = -1;
    int read_fd = -1;
    Connection::Handlers handlers;
    ConnectionLimits limits;

    std::mutex m;
    std::condition_variable writer_cv;
    std::condition_variable space_cv;  // senders waiting for room in the outbox
    std::deque<std::string> outbox;
    // Sum of the lengths of the queued lines, newlines included. A line the writer has taken out
    // no longer counts, even while it is being written.
    std::size_t outbox_bytes = 0;
    bool write_closed = false;  // no more writes: close() or a broken pipe
    bool ended = false;         // the reader saw the end of the child's output
    std::optional<std::string> failure;
    // Taking an entry out under the mutex gives the right to complete that call, so an answer, an
    // abandonment and the end of the connection cannot complete it twice.
    std::unordered_map<std::int64_t, OneshotSender<Result<Json>>> pending;
    // Atomic, so an id can be drawn before the mutex is taken; the first request gets id 0.
    std::atomic<std::int64_t> next_id{0};
    std::optional<OneshotSender<bool>> end_tx;
    std::optional<OneshotReceiver<bool>> end_rx;

    void fault(const std::string& what) {
        if (handlers.fault) handlers.fault(what);
    }

    // Queues one message, waiting while the outbox is full; false once writing
    // has stopped.
    bool enqueue(const Json& msg) {
        std::string line;
        try {
            // Serialised before the lock is taken, so a large message does not hold up the writer
            // or the reader.
            line = msg.dump();
        } catch (...) {
            return false;  // a text that is not UTF-8: nothing sensible to send
        }
        line.push_back('\n');
        {
            std::unique_lock l(m);
            // The empty-outbox case lets an oversized line through: with a limit of 16 MiB, a line
            // of 20 MiB waits until nothing is queued and then goes in alone, while later senders
            // wait for it to be taken. Without that case it would wait until the connection
            // closed.
            space_cv.wait(l, [&] {
                return write_closed || outbox.empty() || outbox_bytes + line.size() <= limits.max_outbox_bytes;
            });
            // Closing also ends the wait above, so the flag has to be looked at again before
            // anything is queued.
            if (write_closed) return false;
            outbox_bytes += line.size();
            outbox.push_back(std::move(line));
        }
        writer_cv.notify_one();
        return true;
    }

    // The caller holds the mutex. Unlike close(), this throws away what is queued, since the pipe
    // no longer takes it. Pending calls are left alone: they end with the reader, a time-out or an
    // abandonment.
    void stop_writing_locked() {
        write_closed = true;
        outbox.clear();
        outbox_bytes = 0;
    }

    void writer_loop() {
        for (;;) {
            std::string line;
            {
                std::unique_lock l(m);
                // The outbox is tested before the closed flag decides anything, so messages queued
                // before close() are still written.
                writer_cv.wait(l, [&] { return !outbox.empty() || write_closed; });
                if (outbox.empty()) break;  // closed and drained
                line = std::move(outbox.front());
                outbox.pop_front();
                outbox_bytes -= line.size();
            }
            // Wakes every waiting sender, because their lines differ in length and the freed room
            // may suit one but not another.
            space_cv.notify_all();
            if (!pipe_write_all(write_fd, line)) {
                {
                    std::lock_guard l(m);
                    stop_writing_locked();
                }
                space_cv.notify_all();
                break;
            }
        }
        // The writer closes its own descriptor after its last write, so close() on another thread
        // cannot pull it away in the middle of one. The child then sees the end of its input.
        pipe_close(write_fd);
    }

    void fail_all_pending() {
        std::unordered_map<std::int64_t, OneshotSender<Result<Json>>> calls;
        std::string text;
        {
            // The end flag is set under the same lock that empties the map. send_request tests the
            // flag under this lock before adding an entry, so no call can slip in after the swap
            // and wait forever.
            std::lock_guard l(m);
            ended = true;
            write_closed = true;
            calls.swap(pending);
            text = failure.value_or(std::string(k_connection_closed_text));
        }
        writer_cv.notify_all();
        space_cv.notify_all();
        // Completed outside the lock. A call ended by a recorded failure gets the generic kind and
        // that text; an ordinary end gets the closed kind, which callers use to tell the two
        // apart.
        for (auto& [id, tx] : calls) tx.send(Error(text, failure ? ErrorKind::generic : ErrorKind::closed));
    }

    // The id is null, as JSON-RPC prescribes when the request's own id cannot be used.
    void answer_invalid_request() {
        Json err = Json::object();
        err["code"] = k_rpc_invalid_request;
        err["message"] = rpc_standard_message(k_rpc_invalid_request);
        Json msg = Json::object();
        msg["jsonrpc"] = "2.0";
        msg["id"] = nullptr;
        msg["error"] = std::move(err);
        enqueue(msg);
    }

    // Every member is checked for its type before it is read: nothing the agent
    // sends may throw here, on the reader thread.
    void route(Json msg) {
        if (!msg.is_object()) {
            fault("a message that is not an object");
            return;
        }
        auto method = msg.find("method");
        auto id = msg.find("id");
        // A null id counts as absent: with a method the message is a notification, without one it
        // is reported as an answer to nothing we sent.
        bool has_id = id != msg.end() && !id->is_null();
        if (method != msg.end()) {
            // An id such as [1] is refused with -32600. Text and number ids are kept as they came
            // and echoed unchanged in the answer.
            bool id_ok = !has_id || id->is_string() || id->is_number();
            if (!method->is_string() || !id_ok) {
                fault(!method->is_string() ? "a message whose method is not a text" : "a request with an id that is neither a text nor a number");
                if (has_id || !method->is_string()) answer_invalid_request();
                return;
            }
            std::string name = method->get<std::string>();
            // Params of any type are passed on: every handler reads them totally.
            Json params = nullptr;
            if (auto pi = msg.find("params"); pi != msg.end()) params = std::move(*pi);
            if (!has_id) {
                if (handlers.notification) handlers.notification(name, params);
                return;
            }
            // The id is copied, because the message is gone once this returns while the request
            // may be held much longer. The weak reference keeps an unanswered request from holding
            // the core alive.
            IncomingRequest req(weak_from_this(), *id);
            if (!handlers.request) {
                req.respond_error(k_rpc_method_not_found, rpc_standard_message(k_rpc_method_not_found));
                return;
            }
            handlers.request(name, params, std::move(req));
            return;
        }
        // Our own ids are integers, so a text or a missing id cannot belong to a pending call.
        if (!has_id || !id->is_number_integer()) {
            fault("an answer with an id we never sent");
            return;
        }
        OneshotSender<Result<Json>> tx;
        {
            std::lock_guard l(m);
            auto it = pending.find(id->get<std::int64_t>());
            if (it == pending.end()) return;  // abandoned or timed out
            // The sender is moved out under the lock and used after it, so waking the waiter does
            // not happen with the mutex held.
            tx = std::move(it->second);
            pending.erase(it);
        }
        auto err = msg.find("error");
        // An error member that is null counts as no error, and the result is used.
        if (err != msg.end() && !err->is_null()) {
            if (!err->is_object()) {
                fault("an error answer whose error is not an object");
                tx.send(Error(rpc_standard_message(k_rpc_internal_error)));
                return;
            }
            int code = k_rpc_internal_error;
            bool has_code = false;
            if (auto ci = err->find("code"); ci != err->end() && ci->is_number_integer()) {
                auto c = ci->get<std::int64_t>();
                // A code of 3000000000 does not fit an int: it is treated as missing, reported as
                // a fault, and -32603 stands in for it.
                if (c >= INT32_MIN && c <= INT32_MAX) {
                    code = static_cast<int>(c);
                    has_code = true;
                }
            }
            if (!has_code) fault("an error answer without an integer code");
            std::string message;
            if (auto mi = err->find("message"); mi != err->end() && mi->is_string()) message = mi->get<std::string>();
            // The standard text is used when both message and code are missing. With a code but no
            // message, rpc_error_text falls back to the code's digits.
            if (message.empty() && !has_code) message = rpc_standard_message(code);
            auto di = err->find("data");
            const Json* data = di != err->end() ? &*di : nullptr;
            tx.send(Error(rpc_error_text(code, message, data)));
            return;
        }
        auto result = msg.find("result");
        // An answer with neither error nor result still completes the call, with null.
        tx.send(result != msg.end() ? std::move(*result) : Json(nullptr));
    }

    void route_line(std::string_view line) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        auto msg = parse_json(line);
        if (!msg) {
            fault("a line that is not JSON (" + msg.error().text + ")");
            return;
        }
        // An exception leaving the reader thread would terminate the whole program, so it becomes
        // a fault and the next line is read.
        try {
            route(std::move(*msg));
        } catch (const std::exception& e) {
            fault(std::string("a message that could not be routed: ") + e.what());
        } catch (...) {
            fault("a message that could not be routed");
        }
    }

    // Keeps the unfinished tail of the input in the buffer between reads. With "ab" held and
    // "c\nde" read, the search starts at 2, finds the newline at 3, routes "abc" and keeps "de". A
    // tail without a newline when the output ends is not routed.
    void reader_loop() {
        std::string buf;
        std::vector<char> chunk(64 * 1024);
        bool too_large = false;
        while (!too_large) {
            auto n = pipe_read(read_fd, chunk.data(), chunk.size());
            if (!n || *n == 0) break;
            // Bytes from earlier reads are known to hold no newline, so a long line arriving in
            // many chunks is not searched from its start each time.
            std::size_t scan_from = buf.size();
            buf.append(chunk.data(), *n);
            std::size_t start = 0;
            for (;;) {
                auto nl = buf.find('\n', scan_from);
                if (nl == std::string::npos) break;
                // A line of exactly the limit is still routed; complete lines ahead of an
                // oversized one have already been routed.
                if (nl - start > limits.max_line_bytes) {
                    too_large = true;
                    break;
                }
                route_line(std::string_view(buf.data() + start, nl - start));
                start = nl + 1;
                scan_from = start;
            }
            if (too_large) break;
            buf.erase(0, start);
            // Catches a line that has no newline yet, so the buffer grows at most one chunk past
            // the limit.
            if (buf.size() > limits.max_line_bytes) too_large = true;
        }
        if (too_large) {
            // The rest of that line is never read: the agent has broken the
            // protocol and the session ends with it.
            std::lock_guard l(m);
            failure = std::string(k_message_too_large_text);
        }
        // The buffer may hold many megabytes, so it is given back before the handlers run.
        buf.clear();
        buf.shrink_to_fit();
        pipe_close(read_fd);
        if (too_large) fault("a line over " + std::to_string(limits.max_line_bytes) + " bytes");
        // Pending calls have not failed yet at this point, so the closed handler must not wait for
        // one.
        if (handlers.closed) handlers.closed();
        fail_all_pending();
        std::optional<OneshotSender<bool>> tx;
        {
            std::lock_guard l(m);
            tx.swap(end_tx);
        }
        tx.reset();  // dropping the sender wakes the receiver
    }
};

// ---------------------------------------------------------------------------

IncomingRequest::IncomingRequest(std::weak_ptr<ConnectionCore> core, Json id)
    : m_core(std::move(core)), m_id(new Json(std::move(id))) {}

// Emptying the source's id leaves it nothing to answer when it is destroyed.
IncomingRequest::IncomingRequest(IncomingRequest&& o) noexcept
    : m_core(std::move(o.m_core)), m_id(std::exchange(o.m_id, nullptr)) {}

IncomingRequest& IncomingRequest::operator=(IncomingRequest&& o) noexcept {
    if (this != &o) {
        // The request being overwritten would otherwise be lost unanswered, so it gets the
        // internal error first.
        if (m_id) respond_error(k_rpc_internal_error, rpc_standard_message(k_rpc_internal_error));
        m_core = std::move(o.m_core);
        m_id = std::exchange(o.m_id, nullptr);
    }
    return *this;
}

IncomingRequest::~IncomingRequest() {
    // Answering goes through the outbox, so destroying an unanswered request can wait while the
    // outbox is full.
    if (m_id) respond_error(k_rpc_internal_error, rpc_standard_message(k_rpc_internal_error));
}

void IncomingRequest::respond(Json result) {
    if (!m_id) return;
    // Taking the id first makes a second answer do nothing, and frees it even when the core is
    // already gone.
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

std::shared_ptr<Connection> Connection::start(int write_fd, int read_fd, Handlers handlers, ConnectionLimits limits) {
    // The core is filled in completely before either thread starts, because handlers can run as
    // soon as the reader does, even before this function returns.
    auto core = std::make_shared<ConnectionCore>();
    core->write_fd = write_fd;
    core->read_fd = read_fd;
    core->handlers = std::move(handlers);
    core->limits = limits;
    auto [end_tx, end_rx] = oneshot<bool>();
    core->end_tx.emplace(std::move(end_tx));
    core->end_rx.emplace(std::move(end_rx));
    // Both threads own a share of the core: it lives until the child's output
    // ends and the outbox is drained, whoever drops the Connection first.
    std::thread([core] { core->writer_loop(); }).detach();
    std::thread([core] { core->reader_loop(); }).detach();
    return std::shared_ptr<Connection>(new Connection(core));
}

// The threads are not joined. The reader goes on calling the handlers until the child's output
// ends, so whatever they capture must outlive the Connection.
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
        // Registered before the message is queued: a quick answer could otherwise arrive first,
        // find no entry and be dropped.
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
            // The reader may have ended meanwhile and failed this call already, so the entry can
            // be gone and there is then nothing left to send.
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
    // The time-out covers the wait for the answer, not the time spent queueing the request when
    // the outbox is full.
    auto v = call.reply.recv_for(*timeout, &st);
    if (v) return std::move(*v);
    abandon(call.id);
    if (st == RecvStatus::timed_out) return Error(std::string(k_request_timed_out_text), ErrorKind::timed_out);
    return Error(std::string(k_connection_closed_text), ErrorKind::closed);
}

// The agent is not told; if its answer comes later, route finds no entry and drops it.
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
    // Success means the message was queued, not that the child has received it.
    if (!m_core->enqueue(msg)) return Error(std::string(k_connection_closed_text), ErrorKind::closed);
    return {};
}

// Stops new messages but leaves queued ones for the writer to send. Pending calls stay open, as
// the child may still answer them before its output ends.
void Connection::close() {
    {
        std::lock_guard l(m_core->m);
        m_core->write_closed = true;
    }
    m_core->writer_cv.notify_all();
    m_core->space_cv.notify_all();
}

std::optional<std::string> Connection::failure() const {
    std::lock_guard l(m_core->m);
    return m_core->failure;
}

OneshotReceiver<bool> Connection::take_end_signal() {
    std::lock_guard l(m_core->m);
    if (!m_core->end_rx) {
        auto [tx, rx] = oneshot<bool>();
        return std::move(rx);  // already taken: a receiver that has ended
    }
    auto rx = std::move(*m_core->end_rx);
    m_core->end_rx.reset();
    return rx;
}

// True as soon as close() is called, though the reader may still be delivering messages.
bool Connection::is_closed() const {
    std::lock_guard l(m_core->m);
    return m_core->ended || m_core->write_closed;
}

}  // namespace kd
