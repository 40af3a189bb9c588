// The bridge listener against a raw client on loopback: authentication, the
// hello deadline, the cap on unauthenticated connections, the size cap and
// what a stop closes.
#include "relay/office_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tcp.h"

namespace kd::relay {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives OfficeBridge over loopback sockets with a token of 48 characters, the length
// make_bridge_token gives. Fixture tests start a bridge, connect Peers and exchange one JSON
// message per line. A Peer has to send a hello with the token before its calls are taken. Accepted
// calls leave through the emitter into Emitted, where a test waits for them, and answers go back
// through take_pending and answer_pending.
const std::string token(48, 'a');

// Collects commands under a mutex, so a test can wait while another thread delivers them.
struct Emitted {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<json> events;
    // The returned function captures this, so the Emitted has to outlive whatever still calls it.
    OfficeCommandEmitter emitter() {
        return [this](const std::string& control, const std::string& client, std::string_view surface, const json& command) {
            std::lock_guard l(lock);
            events.push_back({{"controlId", control}, {"clientId", client}, {"surface", surface}, {"command", command}});
            cv.notify_all();
        };
    }
    // Commands that came before the wait count too, as the test is on the total. After 5 s without
    // enough of them it returns false.
    bool wait_count(std::size_t n) {
        std::unique_lock l(lock);
        return cv.wait_for(l, 5s, [&] { return events.size() >= n; });
    }
};

struct Peer {
    TcpStream s;
    std::string buf;
    explicit Peer(std::uint16_t port) : s(std::move(TcpStream::connect_loopback(port)).value()) {}
    // A failed ASSERT_TRUE returns from this method only; the test itself runs on.
    void send(std::string_view line) { ASSERT_TRUE(s.write_all(std::string(line) + "\n", 2000ms)); }
    // The next line, or null at the end of the stream (or after `wait`).
    json line(std::chrono::milliseconds wait = 5000ms) {
        // One read may bring part of a line or several lines, so the rest stays in buf for the
        // next call. The wait applies to each read, not to the whole line.
        for (;;) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                json j = json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return j;
            }
            char c[65536];
            long n = s.read_some_for(c, sizeof c, wait);
            if (n <= 0) return nullptr;
            buf.append(c, static_cast<std::size_t>(n));
        }
    }
    // Reads and drops data until the stream ends. Results 0 and -1 count as closed, while -2 means
    // that the wait ran out with the connection still open.
    bool closed(std::chrono::milliseconds wait = 5000ms) {
        char c[256];
        for (;;) {
            long n = s.read_some_for(c, sizeof c, wait);
            if (n == 0 || n == -1) return true;
            if (n == -2) return false;
        }
    }
};

class Bridge : public ::testing::Test {
protected:
    std::shared_ptr<OfficeBridge> start(BridgeLimits limits = BridgeLimits()) {
        auto b = OfficeBridge::start("client-1", "word", token, ids, emitted.emitter(), limits);
        EXPECT_TRUE(b.ok());
        return *b;
    }
    // Counting starts at 1, so the first call of a test becomes ctl-1.
    std::shared_ptr<std::atomic<std::uint64_t>> ids = std::make_shared<std::atomic<std::uint64_t>>(1);
    Emitted emitted;
};

TEST(BridgeToken, is_48_hex_digits_and_fresh) {
    auto a = make_bridge_token(), b = make_bridge_token();
    EXPECT_EQ(a.size(), 48u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(tokens_equal(a, a));
    // The last digit is replaced by one that surely differs: a final 0 becomes 1, anything else
    // becomes 0. The strings then differ only in their 48th character.
    EXPECT_FALSE(tokens_equal(a.substr(0, 47) + (a[47] == '0' ? "1" : "0"), a));
    EXPECT_FALSE(tokens_equal(a.substr(0, 47), a));
    EXPECT_FALSE(tokens_equal("", a));
}

TEST_F(Bridge, hello_decides_who_may_call) {
    auto bridge = start();
    struct Case {
        std::vector<std::string> lines;
        bool accepted;
    };
    // Text that does not parse is skipped and a later hello still counts. JSON that parses but is
    // not a hello with the full token ends the connection: a call, a wrong 48th character, a token
    // of 47, no token, or an array.
    const Case cases[] = {
        {{"not json", R"({"type":"hello","token":")" + token + R"("})"}, true},
        {{R"({"type":"call","id":"1","command":{}})"}, false},
        {{R"({"type":"hello","token":")" + token.substr(0, 47) + R"(b"})"}, false},
        {{R"({"type":"hello","token":")" + token.substr(0, 47) + R"("})"}, false},
        {{R"({"type":"hello"})"}, false},
        {{R"([1])"}, false},
    };
    for (const auto& c : cases) {
        Peer p(bridge->port());
        for (const auto& l : c.lines) p.send(l);
        if (c.accepted) {
            EXPECT_EQ(p.line().dump(), R"({"type":"hello_ok"})");
        } else {
            EXPECT_TRUE(p.closed()) << c.lines.back();
        }
    }
    // The second case sent a call without a hello, and it must not have reached the emitter.
    EXPECT_TRUE(emitted.events.empty());
}

TEST_F(Bridge, calls_get_control_ids_and_answers_go_back_on_their_connection) {
    auto bridge = start();
    Peer a(bridge->port()), b(bridge->port());
    for (Peer* p : {&a, &b}) {
        p->send(R"({"type":"hello","token":")" + token + R"("})");
        ASSERT_EQ(p->line()["type"], "hello_ok");
    }
    a.send(R"({"type":"call","id":"7","command":{"op":"search"}})");
    // Waiting here before b sends fixes the numbering: a's call is ctl-1 and b's is ctl-2.
    ASSERT_TRUE(emitted.wait_count(1));
    // A call without id or command is still passed on: the command becomes null, and the answer
    // carries an empty id.
    b.send(R"({"type":"call"})");
    ASSERT_TRUE(emitted.wait_count(2));
    EXPECT_EQ(emitted.events[0].dump(), R"({"controlId":"ctl-1","clientId":"client-1","surface":"word","command":{"op":"search"}})");
    EXPECT_EQ(emitted.events[1].dump(), R"({"controlId":"ctl-2","clientId":"client-1","surface":"word","command":null})");

    // The later call is answered first, so the answers must find their connection by control id
    // and not by order of arrival.
    auto second = bridge->take_pending("ctl-2");
    ASSERT_TRUE(second);
    answer_pending(*second, json{{"ok", true}});
    EXPECT_EQ(b.line().dump(), R"({"type":"result","id":"","result":{"ok":true}})");
    // Taking a pending call removes it, so it can be answered only once.
    EXPECT_FALSE(bridge->take_pending("ctl-2"));
    auto first = bridge->take_pending("ctl-1");
    ASSERT_TRUE(first);
    answer_pending(*first, json{{"ok", false}});
    EXPECT_EQ(a.line().dump(), R"({"type":"result","id":"7","result":{"ok":false}})");
}

TEST_F(Bridge, an_oversized_call_gets_an_error_result_and_the_connection_stays) {
    auto bridge = start();
    Peer p(bridge->port());
    p.send(R"({"type":"hello","token":")" + token + R"("})");
    ASSERT_EQ(p.line()["type"], "hello_ok");
    // The html alone is longer than the cap by 10 characters, so the line is over it whatever the
    // cap is.
    std::string big = R"({"type":"call","id":"3","command":{"op":"insert_html","commandId":"mcp-1-0","html":")" +
                      std::string(bridge_pending_cap + 10, 'x') + R"("}})";
    // A second thread writes, so the reply can be read while the long line is still going out. It
    // must be joined before p sends again.
    std::thread writer([&] { p.send(big); });
    json r = p.line(20000ms);
    writer.join();
    EXPECT_EQ(r.dump(),
              R"j({"type":"result","id":"3","result":{"commandId":"mcp-1-0","ok":false,"error":{"code":"invalid_op","message":"office command too large (over 8 MiB)"}}})j");
    p.send(R"({"type":"call","id":"4","command":{"op":"list_tables"}})");
    ASSERT_TRUE(emitted.wait_count(1));
    // This is the first event, so the oversized call was never emitted.
    EXPECT_EQ(emitted.events[0]["command"]["op"], "list_tables");
}

TEST_F(Bridge, silent_connections_are_closed_and_never_keep_the_client_out) {
    BridgeLimits limits;
    limits.hello_deadline = 300ms;
    limits.max_unauthenticated = 2;
    auto bridge = start(limits);
    Peer a(bridge->port()), b(bridge->port());
    // Lets a and b be taken in before c connects, yet stays well under the 300 ms deadline, which
    // would otherwise close them first.
    std::this_thread::sleep_for(100ms);
    // At the cap the newcomer gets in and the oldest silent one makes room.
    Peer c(bridge->port());
    // a is about 100 ms old here, so a 200 ms wait ends at about the time its own deadline would
    // fall.
    EXPECT_TRUE(a.closed(200ms)) << "the oldest without a hello";
    c.send(R"({"type":"hello","token":")" + token + R"("})");
    EXPECT_EQ(c.line()["type"], "hello_ok");
    EXPECT_TRUE(b.closed(2000ms)) << "past the hello deadline";
    Peer d(bridge->port());
    d.send(R"({"type":"hello","token":")" + token + R"("})");
    EXPECT_EQ(d.line()["type"], "hello_ok");
    // 500 ms is longer than the 300 ms hello deadline, so a deadline still running for c would
    // show here.
    EXPECT_FALSE(c.closed(500ms)) << "an authenticated connection has no deadline";
}

TEST_F(Bridge, a_flood_of_silent_local_connections_cannot_lock_the_client_out) {
    auto bridge = start();  // the program's own limits
    std::vector<std::unique_ptr<Peer>> squatters;
    for (int i = 0; i < 32; ++i) squatters.push_back(std::make_unique<Peer>(bridge->port()));
    std::this_thread::sleep_for(100ms);
    Peer client(bridge->port());
    client.send(R"({"type":"hello","token":")" + token + R"("})");
    EXPECT_EQ(client.line(1000ms)["type"], "hello_ok");
    // The 3 s wait starts anew for each connection, so the later ones have had longer to close.
    for (auto& s : squatters) EXPECT_TRUE(s->closed(3000ms)) << "a silent connection stays no longer than the hello deadline";
}

TEST_F(Bridge, stop_closes_every_connection_and_the_port_and_emits_nothing_more) {
    auto bridge = start();
    // One connection has nothing outstanding and the other an unanswered call, so the stop is
    // checked for both.
    Peer idle(bridge->port()), busy(bridge->port());
    for (Peer* p : {&idle, &busy}) {
        p->send(R"({"type":"hello","token":")" + token + R"("})");
        ASSERT_EQ(p->line()["type"], "hello_ok");
    }
    busy.send(R"({"type":"call","id":"1","command":{}})");
    ASSERT_TRUE(emitted.wait_count(1));
    std::uint16_t port = bridge->port();
    bridge->shutdown();
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(busy.closed());
    EXPECT_FALSE(bridge->take_pending("ctl-1"));
    // Gives the port time to close and a stray command time to show up before both are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(TcpStream::connect_loopback(port).ok());
    std::lock_guard l(emitted.lock);
    EXPECT_EQ(emitted.events.size(), 1u);
}

}  // namespace
}  // namespace kd::relay
