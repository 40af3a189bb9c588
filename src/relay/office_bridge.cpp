/*
 * Runs a loopback TCP server that takes office commands as lines of JSON and sends their results
 * back. An accept thread gives each connection a detached thread of its own, which wants a hello
 * with the right token before it takes calls. A call is stored under a fresh control id and handed
 * to the emitter; take_pending later removes it by that id, and answer_pending writes the result
 * to the connection it came from. One lock guards the pending table and the connection lists. The
 * threads share ownership of this state, so they end through the stop flag and socket shutdowns,
 * not through its destruction.
 */
#include "relay/office_bridge.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/random.h"
#include "platform/tcp.h"

namespace kd::relay {

using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Bounds one wait for a connection, so the accept loop looks at the stop flag about every 50 ms
// even when nobody connects.
constexpr std::chrono::milliseconds accept_poll{50};
// Enough of an oversized call's start to find its id and commandId.
constexpr std::size_t oversize_scan = 4096;

void trim(std::string_view& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
}

// The text value of `"key":"` in a line's start; the writer puts members in
// a fixed order, so a call's id and commandId come first.
std::string text_member(std::string_view head, std::string_view key) {
    // The pattern allows no spaces: for key id, a head of {"type":"call","id":"7" gives 7, but a
    // space after the colon finds nothing.
    std::string pattern = "\"" + std::string(key) + "\":\"";
    auto at = head.find(pattern);
    if (at == std::string_view::npos) return "";
    auto start = at + pattern.size();
    auto end = head.find('"', start);
    if (end == std::string_view::npos) return "";
    std::string value(head.substr(start, end - start));
    // The search for the closing quote also stops at an escaped one, so a value with a backslash
    // may be cut short and is given up.
    if (value.find('\\') != std::string::npos) return "";
    return value;
}

}  // namespace

class BridgeConnection {
public:
    BridgeConnection(TcpStream stream, std::chrono::milliseconds write_timeout)
        : m_stream(std::move(stream)), m_write_timeout(write_timeout) {}

    TcpStream& stream() { return m_stream; }

    void write_line(const json& message) {
        // The replace handler substitutes invalid UTF-8 where the default would throw. Without
        // indentation the dump holds no raw line feed, so the one appended below marks the end of
        // the message.
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        // Held for the whole write, because the connection's own thread and a caller of
        // answer_pending may write at the same time and their lines must not mix.
        std::lock_guard l(m_write_lock);
        // A peer that stops reading must not hold the writer for ever.
        if (!m_stream.write_all(line, m_write_timeout)) m_stream.shutdown_both();
    }

    // Takes no write lock, so it need not wait for a write in progress.
    void close() { m_stream.shutdown_both(); }

private:
    TcpStream m_stream;
    std::chrono::milliseconds m_write_timeout;
    std::mutex m_write_lock;
};

// The peer knows the call by the id it chose itself, so that one goes back and not the control id.
void answer_pending(const PendingOfficeCommand& pending, const json& result) {
    if (!pending.connection) return;
    json msg = json::object();
    msg["type"] = "result";
    msg["id"] = pending.id;
    msg["result"] = result;
    pending.connection->write_line(msg);
}

std::string make_bridge_token() {
    auto token = random_hex(24);
    // The token decides who may send calls, so without random bytes the process stops instead of
    // running with a predictable one.
    if (!token) {
        std::fputs("system RNG unavailable\n", stderr);
        std::abort();
    }
    return std::move(*token);
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length, with no early exit, so the time taken does
    // not tell where the first mismatch is. For example, 'a' against 'b' sets diff to 3, and later
    // equal bytes leave it there.
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    return diff == 0;
}

struct OfficeBridge::Impl {
    std::string client_id, surface, token;
    std::uint16_t port = 0;
    BridgeLimits limits;
    // Bridges started with the same counter draw different numbers, so their control ids do not
    // collide.
    std::shared_ptr<std::atomic<std::uint64_t>> control_ids;
    OfficeCommandEmitter emit;
    std::atomic<bool> stopped{false};
    TcpListener listener;

    std::mutex lock;  // pending, connections, waiting_hello
    // An entry holds a share of its connection, which keeps that object alive until the entry is
    // taken or the table is cleared.
    std::map<std::string, PendingOfficeCommand> pending;
    std::vector<std::weak_ptr<BridgeConnection>> connections;
    // The connections that have not said hello yet, oldest first.
    std::deque<std::weak_ptr<BridgeConnection>> waiting_hello;

    void accept_loop(std::shared_ptr<Impl> self) {
        while (!stopped.load()) {
            bool failed = false;
            TcpStream s = listener.accept_for(accept_poll, failed);
            if (failed) break;
            if (!s.valid()) continue;
            auto conn = std::make_shared<BridgeConnection>(std::move(s), limits.write_timeout);
            {
                std::lock_guard l(lock);
                // Checked again under the lock because shutdown sets the flag before taking it:
                // either the flag is seen here, or shutdown finds this connection in the list and
                // closes it.
                if (stopped.load()) {
                    conn->close();
                    continue;
                }
                // At the cap the oldest connection still without a hello makes
                // room: a local process holding idle connections cannot keep
                // the Office MCP server's own one out.
                std::erase_if(waiting_hello, [](const auto& w) { return w.expired(); });
                // Must come before the loop below, which with a cap of 0 would call front() on an
                // empty queue.
                if (limits.max_unauthenticated == 0) {
                    conn->close();
                    continue;
                }
                // With a cap of 4 and 4 waiting, the front one is closed and dropped, leaving 3,
                // and the new connection makes 4 again.
                while (waiting_hello.size() >= limits.max_unauthenticated) {
                    if (auto oldest = waiting_hello.front().lock()) oldest->close();
                    waiting_hello.pop_front();
                }
                waiting_hello.push_back(conn);
                std::erase_if(connections, [](const auto& w) { return w.expired(); });
                connections.push_back(conn);
            }
            std::thread([self, conn] { self->serve(conn); }).detach();
        }
        // The listener closes with the last share of the bridge; close it now
        // so the port refuses connections as soon as the bridge stops.
        listener.close();
    }

    bool hello_ok(const json& msg) {
        // The is_string test has to precede get_ref, which throws on another type.
        return msg.is_object() && msg.contains("type") && msg["type"] == "hello" && msg.contains("token") &&
               msg["token"].is_string() && tokens_equal(msg["token"].get_ref<const std::string&>(), token);
    }

    void refuse_oversize(BridgeConnection& conn, std::string_view head) {
        std::string id = text_member(head, "id");
        json error = json::object();
        error["code"] = "invalid_op";
        error["message"] = "office command too large (over 8 MiB)";
        json result = json::object();
        result["commandId"] = text_member(head, "commandId");
        result["ok"] = false;
        result["error"] = std::move(error);
        json msg = json::object();
        msg["type"] = "result";
        msg["id"] = id;
        msg["result"] = std::move(result);
        conn.write_line(msg);
    }

    // Returns false when the connection must end.
    bool handle_line(const std::shared_ptr<BridgeConnection>& conn, std::string_view raw, bool& authenticated) {
        std::string text = lossy_utf8(raw);
        std::string_view line(text);
        trim(line);
        if (line.empty()) return true;
        json msg = json::parse(line.begin(), line.end(), nullptr, false);
        if (msg.is_discarded()) return true;
        bool is_hello = msg.is_object() && msg.contains("type") && msg["type"] == "hello";
        // A repeated hello is checked too: a wrong token ends even an authenticated connection,
        // and a right one gets another hello_ok.
        if (!authenticated || is_hello) {
            if (!hello_ok(msg)) return false;
            if (!authenticated) {
                authenticated = true;
                std::lock_guard l(lock);
                // Once out of this queue, the connection can no longer be closed to make room for
                // a newer one.
                std::erase_if(waiting_hello, [&](const auto& w) { return w.expired() || w.lock() == conn; });
            }
            conn->write_line(json{{"type", "hello_ok"}});
            return true;
        }
        if (!msg.is_object() || !msg.contains("type") || msg["type"] != "call") return true;
        std::string id = msg.contains("id") && msg["id"].is_string() ? msg["id"].get<std::string>() : "";
        json command = msg.contains("command") ? msg["command"] : json();
        std::string control_id = "ctl-" + std::to_string(control_ids->fetch_add(1));
        {
            std::lock_guard l(lock);
            // Testing the flag under the lock keeps an entry from being added after shutdown has
            // cleared the table.
            if (stopped.load()) return false;
            pending[control_id] = PendingOfficeCommand{id, conn};
        }
        // The entry is stored first so that an answer can find it at once. The lock is released by
        // now, since an emitter that called take_pending would otherwise block on it.
        if (emit && !stopped.load()) emit(control_id, client_id, surface, command);
        return true;
    }

    void serve(std::shared_ptr<BridgeConnection> conn) {
        bool authenticated = false;
        std::string buffer;
        bool discarding = false;  // inside an oversized line, up to its line feed
        std::vector<char> chunk(read_chunk);
        // One fixed deadline covers the whole hello, so sending it a few bytes at a time gains no
        // extra time.
        auto hello_by = std::chrono::steady_clock::now() + limits.hello_deadline;
        for (;;) {
            long n;
            if (!authenticated) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hello_by - std::chrono::steady_clock::now());
                n = left.count() <= 0 ? -2 : conn->stream().read_some_for(chunk.data(), chunk.size(), left);
            } else {
                n = conn->stream().read_some(chunk.data(), chunk.size());
            }
            if (n <= 0 || stopped.load()) break;
            std::string_view got(chunk.data(), static_cast<std::size_t>(n));
            // The refusal has already been sent; bytes are dropped through the line feed, and what
            // follows it starts the next line.
            if (discarding) {
                auto nl = got.find('\n');
                if (nl == std::string_view::npos) continue;
                got.remove_prefix(nl + 1);
                discarding = false;
            }
            buffer.append(got);
            bool keep = true;
            std::size_t start = 0, nl;
            while (keep && (nl = buffer.find('\n', start)) != std::string::npos) {
                std::string_view line(buffer.data() + start, nl - start);
                start = nl + 1;
                // A line can pass the cap and end within the same chunk, in which case the check
                // after this loop would not see it.
                if (line.size() > bridge_pending_cap && authenticated) {
                    refuse_oversize(*conn, line.substr(0, oversize_scan));
                    continue;
                }
                keep = handle_line(conn, line, authenticated);
            }
            if (!keep) break;
            // Erased only after the loop, since the line views point into the buffer. An
            // unfinished line stays and is completed by later chunks.
            buffer.erase(0, start);
            if (buffer.size() > bridge_pending_cap) {
                // An unauthenticated peer gets nothing; a client's oversized
                // call gets an error result so its caller is not left waiting.
                if (!authenticated) break;
                refuse_oversize(*conn, std::string_view(buffer).substr(0, oversize_scan));
                buffer.clear();
                discarding = true;
            }
        }
        // A pending entry may still hold the connection, so dropping this thread's share alone
        // might not end it.
        conn->close();
    }
};

Result<std::shared_ptr<OfficeBridge>> OfficeBridge::start(std::string client_id, std::string surface, std::string token,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> control_ids,
                                                          OfficeCommandEmitter emit, BridgeLimits limits) {
    auto listener = TcpListener::bind_loopback();
    if (!listener) return make_error("office bridge bind failed: " + listener.error().text);
    auto impl = std::make_shared<Impl>();
    impl->client_id = std::move(client_id);
    impl->surface = std::move(surface);
    impl->token = std::move(token);
    impl->limits = limits;
    impl->control_ids = std::move(control_ids);
    impl->emit = std::move(emit);
    impl->listener = std::move(listener).value();
    // Kept as a copy because the accept loop closes the listener when it ends, while port() may
    // still be called.
    impl->port = impl->listener.port();
    // Started last: the thread reads these fields without the lock, so they must be set by now.
    std::thread([impl] { impl->accept_loop(impl); }).detach();
    return std::shared_ptr<OfficeBridge>(new OfficeBridge(impl));
}

// Needed because the threads hold their own shares of the state and would otherwise keep serving.
OfficeBridge::~OfficeBridge() { shutdown(); }

std::uint16_t OfficeBridge::port() const { return m->port; }
const std::string& OfficeBridge::token() const { return m->token; }
const std::string& OfficeBridge::client_id() const { return m->client_id; }
const std::string& OfficeBridge::surface() const { return m->surface; }

std::optional<PendingOfficeCommand> OfficeBridge::take_pending(const std::string& control_id) {
    std::lock_guard l(m->lock);
    auto it = m->pending.find(control_id);
    if (it == m->pending.end()) return std::nullopt;
    PendingOfficeCommand p = std::move(it->second);
    // Removing the entry means a control id can be taken once; a second attempt, or one after
    // shutdown, gets nothing.
    m->pending.erase(it);
    return p;
}

void OfficeBridge::shutdown() {
    // Set before the lock is taken, which the checks under the lock in accept_loop and handle_line
    // rely on. A second shutdown finds empty lists and does no harm.
    m->stopped.store(true);
    std::vector<std::shared_ptr<BridgeConnection>> open;
    {
        std::lock_guard l(m->lock);
        m->pending.clear();
        for (auto& w : m->connections)
            if (auto c = w.lock()) open.push_back(std::move(c));
        m->connections.clear();
    }
    // Shutting a socket down never blocks, so this is safe on the main loop.
    for (auto& c : open) c->close();
}

}  // namespace kd::relay
