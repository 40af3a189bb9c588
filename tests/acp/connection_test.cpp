/*
 * Drives a real Connection over two pipes while the test plays the program at the other end,
 * reading and writing newline-terminated JSON-RPC messages by hand. connect crosses the pipes and
 * hands one side to Connection::start; Peer keeps the other side and buffers what it reads. The
 * tests cover matching answers to calls by id, time-outs, dispatch to the handlers, malformed
 * messages, the end of the stream, and the limits on line length and queued output. Where a call
 * would block until it is answered, or until queued output is read, one side runs on its own
 * thread.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "acp/connection.h"
#include "platform/pipe/pipe.h"

namespace kd {
namespace {

// The other end of a connection, driven by the test line by line.
struct Peer {
    int read_fd = -1;   // what the connection writes
    int write_fd = -1;  // what the connection reads
    std::string buf;

    // Hands out one line per call and keeps the rest in buf, since a single read may bring several
    // lines or only part of one. The five seconds apply to each wait for data, not to the whole
    // message.
    Json read_message() {
        for (;;) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                Json j = Json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return j;
            }
            char tmp[4096];
            std::size_t got = 0;
            auto w = pipe_read_for(read_fd, tmp, sizeof tmp, std::chrono::seconds(5), &got);
            // A time-out and the end of the stream both come back as a null Json, so a caller that
            // expects the end cannot tell it from five seconds of silence.
            if (w != PipeWait::data) return Json();
            buf.append(tmp, got);
        }
    }
    // ASSERT_TRUE returns from the enclosing function, which is why this returns void; a failed
    // write is recorded but does not stop the calling test.
    void send(const Json& j) { ASSERT_TRUE(pipe_write_all(write_fd, j.dump() + "\n").ok()); }
    // Leaves -1 behind, so the destructor does not close the same descriptor number again after it
    // may have been reused.
    void close_output() { pipe_close(std::exchange(write_fd, -1)); }
    ~Peer() {
        pipe_close(read_fd);
        pipe_close(write_fd);
    }
};

// Members are destroyed in reverse order: conn is released first, while the peer's ends of both
// pipes are still open.
struct Pair {
    Peer peer;
    ConnectionPtr conn;
};

// In each pipe, first is the reading end and second the writing end. The connection gets the
// writing end of to_peer and the reading end of from_peer, and the peer gets the other two.
std::unique_ptr<Pair> connect(Connection::Handlers h = {}, ConnectionLimits limits = {}) {
    auto to_peer = make_pipe();
    auto from_peer = make_pipe();
    auto p = std::make_unique<Pair>();
    p->peer.read_fd = to_peer->first;
    p->peer.write_fd = from_peer->second;
    p->conn = Connection::start(to_peer->second, from_peer->first, std::move(h), limits);
    return p;
}

// Three calls are outstanding at once, and each must receive the answer that carries its own id.
// The error texts show how they are built: message plus indented data when there is data, and the
// bare code, -32099, when the message is empty.
TEST(Connection, answers_and_error_answers_reach_their_callers) {
    auto p = connect();
    std::thread peer([&] {
        // Answers exactly as many requests as the test sends, so that the join below can return.
        for (int i = 0; i < 3; ++i) {
            Json req = p->peer.read_message();
            Json reply = {{"jsonrpc", "2.0"}, {"id", req["id"]}};
            std::string m = req["method"];
            if (m == "ok") reply["result"] = {{"echo", req["params"]}};
            else if (m == "with_data") reply["error"] = {{"code", -32000}, {"message", "rate limited"}, {"data", {{"a", 1}}}};
            else reply["error"] = {{"code", -32099}, {"message", ""}};
            p->peer.send(reply);
        }
    });
    // Sent together, answered in order by id.
    auto c1 = p->conn->send_request("ok", Json{{"x", 1}});
    auto c2 = p->conn->send_request("with_data", Json::object());
    auto c3 = p->conn->send_request("no_message", Json::object());
    auto r1 = c1.reply.recv();
    auto r2 = c2.reply.recv();
    auto r3 = c3.reply.recv();
    peer.join();
    ASSERT_TRUE(r1 && r1->ok());
    EXPECT_EQ(r1->value().dump(), R"({"echo":{"x":1}})");
    ASSERT_TRUE(r2 && !r2->ok());
    EXPECT_EQ(r2->error().text, "rate limited: {\n  \"a\": 1\n}");
    EXPECT_EQ(r3->error().text, "-32099");
}

// The late answer is written before the second request exists, so the connection meets it first.
// Had it been handed to the next caller, r2 would hold 1 instead of 2.
TEST(Connection, a_time_out_abandons_the_call_and_a_late_answer_is_ignored) {
    auto p = connect();
    auto r = p->conn->request("slow", Json::object(), std::chrono::milliseconds(50));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "request timed out");
    EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
    Json req = p->peer.read_message();
    p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", 1}});
    // request blocks until its answer comes, so the peer has to answer from another thread.
    std::thread peer([&] {
        Json next = p->peer.read_message();
        p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", next["id"]}, {"result", 2}});
    });
    auto r2 = p->conn->request("next", Json::object(), std::chrono::seconds(5));
    peer.join();
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2.value(), 2);
}

TEST(Connection, routes_the_peers_notifications_in_order_and_its_requests_to_the_handler) {
    // The handlers capture m and seen by reference. Both are declared before p and so are still
    // there when p lets go of the connection.
    std::mutex m;
    std::vector<std::string> seen;
    Connection::Handlers h;
    h.notification = [&](const std::string& method, const Json& params) {
        std::lock_guard l(m);
        seen.push_back(method + ":" + params.dump());
    };
    // req is owned by the handler. Returning without a response destroys it, and the peer then
    // receives -32603, "Internal error", for that id.
    h.request = [&](const std::string& method, const Json& params, IncomingRequest req) {
        if (method == "ask") req.respond(Json{{"answer", params["q"]}});
        else if (method == "drop") return;  // unanswered: answered for us
        else req.respond_error(k_rpc_method_not_found, rpc_standard_message(k_rpc_method_not_found));
    };
    auto p = connect(std::move(h));
    for (int i = 0; i < 100; ++i) p->peer.send(Json{{"jsonrpc", "2.0"}, {"method", "n"}, {"params", i}});
    p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", "a1"}, {"method", "ask"}, {"params", {{"q", 42}}}});
    p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "drop"}, {"params", nullptr}});
    // Has no params member at all, and must still reach the handler as a request.
    p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "other"}});
    std::map<std::string, Json> answers;
    for (int i = 0; i < 3; ++i) {
        Json a = p->peer.read_message();
        // Keyed by the dumped id, so the string id keeps its quotes ("\"a1\"") and the number 7
        // becomes "7". The map also frees the checks from the order of the answers.
        answers[a["id"].dump()] = a;
    }
    EXPECT_EQ(answers["\"a1\""]["result"].dump(), R"({"answer":42})");
    EXPECT_EQ(answers["7"]["error"]["code"], -32603);
    EXPECT_EQ(answers["7"]["error"]["message"], "Internal error");
    EXPECT_EQ(answers["8"]["error"]["code"], -32601);
    // The notifications were written ahead of the requests, so by the time the three answers are
    // in, all 100 are expected to have been handled.
    std::lock_guard l(m);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], "n:" + std::to_string(i));
}

// Both calls are left unanswered. When the peer's output ends, each receiver must yield an error
// value rather than stay blocked, and later requests and notifications must fail at once.
TEST(Connection, the_end_of_the_peers_output_fails_every_pending_call) {
    std::atomic<int> closed{0};
    Connection::Handlers h;
    h.closed = [&] { closed++; };
    auto p = connect(std::move(h));
    auto a = p->conn->send_request("a", Json::object());
    auto b = p->conn->send_request("b", Json::object());
    (void)p->peer.read_message();
    p->peer.close_output();
    for (auto* call : {&a, &b}) {
        auto r = call->reply.recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->error().text, "connection closed");
        EXPECT_EQ(r->error().kind, ErrorKind::closed);
    }
    auto later = p->conn->request("c", Json::object(), std::chrono::seconds(5));
    EXPECT_EQ(later.error().text, "connection closed");
    EXPECT_FALSE(p->conn->notify("n", Json::object()).ok());
    // Checked after the failed request and notification as well, so neither of them may run the
    // closed handler a second time.
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(p->conn->is_closed());
}

// A message accepted before close must still be delivered: the peer reads it first and finds the
// end of the stream after it.
TEST(Connection, close_lets_the_peer_see_the_end_of_its_input) {
    auto p = connect();
    ASSERT_TRUE(p->conn->notify("last", Json{{"k", 1}}).ok());
    p->conn->close();
    EXPECT_EQ(p->peer.read_message()["method"], "last");
    EXPECT_TRUE(p->peer.read_message().is_null());  // end of stream
}

// String and number ids, including negative and fractional ones, are echoed unchanged. Object,
// array and boolean ids are refused with -32600 and a null id, because an answer cannot repeat an
// id that is not valid.
TEST(Connection, requests_with_ids_of_every_type_are_answered_in_order_or_refused) {
    std::vector<std::string> faults;
    std::mutex m;
    Connection::Handlers h;
    h.request = [](const std::string&, const Json&, IncomingRequest req) {
        req.respond_error(k_rpc_method_not_found, rpc_standard_message(k_rpc_method_not_found));
    };
    h.fault = [&](const std::string& what) {
        std::lock_guard l(m);
        faults.push_back(what);
    };
    auto p = connect(std::move(h));
    struct Case {
        Json id;
        Json answered_id;  // null: refused as an invalid request
        int code;
    };
    std::vector<Case> cases = {
        {"s-1", "s-1", -32601},         {7, 7, -32601},         {-3, -3, -32601}, {1.5, 1.5, -32601},
        {Json::object({{"a", 1}}), nullptr, -32600}, {Json::array({1}), nullptr, -32600}, {true, nullptr, -32600},
    };
    for (auto& c : cases) p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", c.id}, {"method", "x"}});
    // The id is valid here but the method is not a string, so the refusal still carries a null id.
    p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", 42}});
    // Answers are read in the order of sending; a skipped or reordered answer would shift each
    // later comparison.
    for (auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        Json a = p->peer.read_message();
        EXPECT_EQ(a["id"], c.answered_id);
        EXPECT_EQ(a["error"]["code"], c.code);
    }
    Json bad_method = p->peer.read_message();
    EXPECT_TRUE(bad_method["id"].is_null());
    EXPECT_EQ(bad_method["error"]["code"], -32600);
    std::lock_guard l(m);
    // Three refused ids and one bad method make four faults; the four accepted requests report
    // none.
    EXPECT_EQ(faults.size(), 4u);
}

// A malformed error must still complete the call instead of leaving it pending. A non-empty
// message is used whatever the code is, even 1e300, which fits no integer. Without a message and
// without a usable integer code the text falls back to "Internal error".
TEST(Connection, error_answers_of_any_shape_complete_their_call) {
    auto p = connect();
    struct Case {
        Json error;
        std::string text;
    };
    std::vector<Case> cases = {
        {Json{{"message", "no code"}}, "no code"},
        {Json{{"code", "E1"}, {"message", ""}}, "Internal error"},
        {Json{{"code", nullptr}}, "Internal error"},
        {Json{{"code", 1e300}, {"message", "m"}}, "m"},
        {"flat", "Internal error"},
        {Json::array({1}), "Internal error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error.dump());
        // send_request returns before the answer arrives, so this thread can play both sides in
        // turn.
        auto call = p->conn->send_request("x", Json::object());
        Json req = p->peer.read_message();
        p->peer.send(Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"error", c.error}});
        auto r = call.reply.recv();
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().text, c.text);
    }
}

// The limit counts the line without its newline: 4096 bytes pass, 4097 end the connection. The
// pending call, failure() and the end signal must all reflect that.
TEST(Connection, a_line_over_the_limit_ends_the_connection_with_message_too_large) {
    constexpr std::size_t cap = 4096;
    std::atomic<int> seen{0};
    Connection::Handlers h;
    h.notification = [&](const std::string&, const Json&) { seen++; };
    auto p = connect(std::move(h), ConnectionLimits{cap, 1 << 20});
    auto end = p->conn->take_end_signal();
    // Builds a valid notification of exactly size bytes. The fixed parts take 47 and 3 bytes, so
    // 4096 leaves 4046 for the padding. A size under 50 would wrap the unsigned subtraction.
    auto line = [](std::size_t size) {
        std::string head = R"({"jsonrpc":"2.0","method":"n","params":{"pad":")", tail = R"("}})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    ASSERT_EQ(line(cap).size(), cap);
    ASSERT_TRUE(pipe_write_all(p->peer.write_fd, line(cap) + "\n").ok());
    auto call = p->conn->send_request("pending", Json::object());
    // One byte more, sent in pieces, and never ended.
    std::string big = line(cap + 1);
    // The pieces are 1000 and 3097 bytes, each below the limit; only their sum exceeds it. With no
    // newline sent, the connection has to give up on the buffered length alone.
    ASSERT_TRUE(pipe_write_all(p->peer.write_fd, big.substr(0, 1000)).ok());
    ASSERT_TRUE(pipe_write_all(p->peer.write_fd, big.substr(1000)).ok());
    auto r = call.reply.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error().text, "message too large");
    // Only the line of exactly 4096 bytes reached the handler.
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(p->conn->failure(), std::optional<std::string>("message too large"));
    // The end signal carries no value: it fires by closing its channel, so the status is what
    // tells it from a time-out.
    RecvStatus st;
    (void)end.recv_for(std::chrono::seconds(5), &st);
    EXPECT_EQ(st, RecvStatus::closed);  // fired
    EXPECT_TRUE(p->conn->is_closed());
}

// The second limit bounds the queued output in bytes. With 64 KiB there and messages of a little
// over 16 KiB, only a few fit; a usual 64 KiB Linux pipe takes a few more, which keeps the count
// well under 20.
TEST(Connection, a_full_outbox_makes_the_sender_wait_until_the_peer_reads) {
    auto p = connect({}, ConnectionLimits{1 << 20, 64 * 1024});
    constexpr int count = 200;
    std::atomic<int> queued{0};
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(p->conn->notify("n", Json{{"i", i}, {"pad", std::string(16 * 1024, 'x')}}).ok());
            queued++;
        }
    });
    // The peer reads nothing: the pipe and the outbox fill, then the sender waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int stalled_at = queued.load();
    EXPECT_LT(stalled_at, 20) << "the outbox grew without bound";
    // The sender can finish only while the peer reads, so the messages are drained before the
    // join. Their numbers show that waiting neither loses nor reorders any.
    for (int i = 0; i < count; ++i) {
        Json m = p->peer.read_message();
        ASSERT_EQ(m["params"]["i"], i);
    }
    sender.join();
    EXPECT_EQ(queued.load(), count);
}

// About 800 KiB is offered to a 16 KiB outbox that nobody drains, so the sender is blocked inside
// notify when the connection ends. notify must then return an error, or the join would hang.
TEST(Connection, closing_releases_a_sender_waiting_on_a_full_outbox) {
    auto p = connect({}, ConnectionLimits{1 << 20, 16 * 1024});
    std::atomic<bool> refused{false};
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i)
            if (!p->conn->notify("n", Json{{"pad", std::string(8 * 1024, 'x')}}).ok()) {
                refused = true;
                return;
            }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p->peer.close_output();  // the child's output ends: the connection ends with it
    sender.join();
    EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace kd
