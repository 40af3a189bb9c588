/*
 * Checks the office bridge client against a desktop played by the test over a real loopback
 * socket. Messages are JSON, one to a line: the client opens with a hello that carries its token,
 * holds its calls until hello_ok arrives, then numbers them from "1" and matches each result by
 * id. A blocking call runs on a second thread while the test thread reads it and answers as the
 * desktop. The other tests cover silence, a closed connection, the order of many calls, and the
 * reading of the port text.
 */
#include "office_mcp/bridge_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "platform/tcp.h"

using namespace kd;
using namespace kd::office_mcp;
using namespace std::chrono_literals;

namespace {

// The desktop's side, played by the test: one accepted connection, read line
// by line.
struct FakeDesktop {
    TcpListener listener = std::move(TcpListener::bind_loopback()).value();
    TcpStream conn;
    std::string buffer;

    // Polls for up to 100 times 50 ms, about five seconds, so a client that never connects fails
    // the test instead of hanging it.
    void accept() {
        bool failed = false;
        for (int i = 0; i < 100 && !conn.valid(); ++i) conn = listener.accept_for(50ms, failed);
        ASSERT_TRUE(conn.valid());
    }
    // One read may bring half a line or several. Bytes after the newline stay in buffer for the
    // next call, so the lines come out whole and in order. A closed or failed connection gives a
    // null json.
    json read_line() {
        for (;;) {
            auto nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return json::parse(line);
            }
            char chunk[4096];
            long n = conn.read_some(chunk, sizeof chunk);
            if (n <= 0) return json();
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void send(const std::string& line) { ASSERT_TRUE(conn.write_all(line + "\n", 1000ms)); }
};

// Short, because the silence test has to sit through these limits in full.
const BridgeClient::Waits short_waits{300ms, 300ms};

}  // namespace

TEST(BridgeClient, port_text_is_digits_with_an_optional_plus) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"50712", 50712},        {"+80", 80},           {"65535", 65535},          {"65536", std::nullopt},
        {"0", std::nullopt},     {" 80", std::nullopt}, {"80 ", std::nullopt},     {"-80", std::nullopt},
        {"+", std::nullopt},     {"", std::nullopt},    {"8o", std::nullopt},      {"++80", std::nullopt},
        // Leading zeros are digits: only the value counts.
        {"0000033075", 33075},   {"+0080", 80},         {"000000000000000000065535", 65535},
        {"00000", std::nullopt}, {"0065536", std::nullopt}, {"99999999999999999999", std::nullopt}};
    // Only the value is limited, to 1 through 65535, not the number of digits.
    // "99999999999999999999" does not fit in 64 bits and must be refused, not wrapped round to
    // some valid port.
    for (const auto& c : cases) EXPECT_EQ(parse_bridge_port(c.text), c.port) << c.text;
}

TEST(BridgeClient, hello_then_calls_and_results_by_id) {
    FakeDesktop desk;
    // Connecting succeeds before accept() runs, because the system completes the connection for a
    // listening socket. That lets one thread play both sides here.
    auto client = BridgeClient::connect(desk.listener.port(), "tok", {}, short_waits);
    ASSERT_TRUE(client);
    desk.accept();
    EXPECT_EQ(desk.read_line().dump(), R"({"type":"hello","token":"tok"})");
    // A line that is not JSON must neither end the connection nor count as the greeting, and the
    // second hello_ok below must change nothing.
    desk.send("not json");
    desk.send(R"({"type":"hello_ok"})");
    desk.send(R"({"type":"hello_ok"})");

    // call() blocks until its result comes, so it needs its own thread while this one answers.
    auto first = std::async(std::launch::async, [&] { return client->call({{"op", "list_sheets"}, {"commandId", "c1"}}); });
    json call = desk.read_line();
    EXPECT_EQ(call.dump(), R"({"type":"call","id":"1","command":{"op":"list_sheets","commandId":"c1"}})");
    // A long line, an unknown id and a non-text id are all harmless.
    desk.send(R"({"type":"result","id":"99","result":{"ok":true,"value":")" + std::string(20000, 'x') + R"("}})");
    desk.send(R"({"type":"result","id":1,"result":{}})");
    desk.send(R"({"type":"result","id":"1","result":{"commandId":"c1","ok":true,"value":3}})");
    EXPECT_EQ(first.get().dump(), R"({"commandId":"c1","ok":true,"value":3})");

    auto second = std::async(std::launch::async, [&] { return client->call({{"commandId", "c2"}}); });
    EXPECT_EQ(desk.read_line()["id"], "2");
    // A result message without a result member still ends the call, with null, and does not leave
    // it waiting for the time-out.
    desk.send(R"({"type":"result","id":"2"})");
    EXPECT_TRUE(second.get().is_null());
}

TEST(BridgeClient, silence_fails_calls_with_the_time_out_texts) {
    FakeDesktop desk;
    auto client = BridgeClient::connect(desk.listener.port(), "tok", {}, short_waits);
    ASSERT_TRUE(client);
    desk.accept();
    (void)desk.read_line();
    // No hello_ok has been sent, so the wait for it runs out. The failure carries the caller's
    // commandId, so it can still be matched to its command.
    EXPECT_EQ(client->call({{"commandId", "a"}}).dump(),
              R"({"commandId":"a","ok":false,"error":{"code":"unknown","message":"office bridge unavailable"}})");
    desk.send(R"({"type":"hello_ok"})");
    EXPECT_EQ(client->call({{"commandId", "b"}}).dump(),
              R"({"commandId":"b","ok":false,"error":{"code":"unknown","message":"office bridge call timed out"}})");
    // The id is "1" although this was the second call: the one that failed before hello_ok was
    // never sent and used up no id.
    EXPECT_EQ(desk.read_line()["id"], "1");
    // The late answer is dropped; the next call has the next id.
    desk.send(R"({"type":"result","id":"1","result":{"ok":true}})");
    // The late result for "1" is already on its way, so this call would end with the wrong value
    // if results were matched by arrival.
    auto next = std::async(std::launch::async, [&] { return client->call({{"commandId", "c"}}); });
    EXPECT_EQ(desk.read_line()["id"], "2");
    desk.send(R"({"type":"result","id":"2","result":{"ok":true,"value":"c"}})");
    EXPECT_EQ(next.get()["value"], "c");
}

TEST(BridgeClient, a_closed_connection_fails_the_waiting_call_then_reports_the_close) {
    FakeDesktop desk;
    // Declared before the client, so it is destroyed after it and the callback cannot reach a dead
    // promise. A second set_value would throw, so the close may be reported only once.
    std::promise<void> closed;
    auto client = BridgeClient::connect(desk.listener.port(), "tok", [&] { closed.set_value(); },
                                        BridgeClient::Waits{5000ms, 5000ms});
    ASSERT_TRUE(client);
    desk.accept();
    (void)desk.read_line();
    desk.send(R"({"type":"hello_ok"})");
    auto waiting = std::async(std::launch::async, [&] { return client->call({{"commandId", "w"}}); });
    (void)desk.read_line();
    // The call was read first, so it is surely waiting for its result when the connection goes.
    // The limits of five seconds keep a time-out from being the cause.
    desk.conn.shutdown_both();
    EXPECT_EQ(waiting.get().dump(),
              R"({"commandId":"w","ok":false,"error":{"code":"unknown","message":"control connection closed"}})");
    EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

// A call the server reads after the close (the process is on its way out)
// fails at once, so its reply is written before the exit.
TEST(BridgeClient, a_call_sent_after_the_close_fails_at_once) {
    FakeDesktop desk;
    std::promise<void> closed;
    auto client = BridgeClient::connect(desk.listener.port(), "tok", [&] { closed.set_value(); },
                                        BridgeClient::Waits{5000ms, 5000ms});
    ASSERT_TRUE(client);
    desk.accept();
    (void)desk.read_line();
    desk.send(R"({"type":"hello_ok"})");
    auto first = std::async(std::launch::async, [&] { return client->call({{"commandId", "first"}}); });
    EXPECT_EQ(desk.read_line()["id"], "1");
    desk.send(R"({"type":"result","id":"1","result":{"ok":true}})");
    EXPECT_EQ(first.get()["ok"], true);
    desk.conn.shutdown_both();
    // Waiting for the callback makes sure the client has noticed the close before the late call is
    // made.
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->call({{"commandId", "late"}}).dump(),
              R"({"commandId":"late","ok":false,"error":{"code":"unknown","message":"office bridge unavailable"}})");
    // Far below the five-second limits, so the failure cannot come from a wait that ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Commands handed over one after another go out in that order with ids in
// that order, those sent before the hello_ok as soon as it comes; the results
// may come in any order and each reaches its own call.
TEST(BridgeClient, calls_go_out_in_the_order_sent_and_results_come_back_in_any_order) {
    constexpr int n = 200;
    FakeDesktop desk;
    auto client = BridgeClient::connect(desk.listener.port(), "tok", {}, BridgeClient::Waits{10000ms, 10000ms});
    ASSERT_TRUE(client);
    desk.accept();
    (void)desk.read_line();
    std::vector<BridgeClient::Outcome> outcomes;
    for (int i = 0; i < n; ++i) {
        // Commands 0 to 99 are handed over before hello_ok is sent and have to be held back. The
        // later ones may meet its arrival at any point, which is where the order could break.
        if (i == n / 2) desk.send(R"({"type":"hello_ok"})");
        // send() returns without waiting for the result. The Outcome is called later to get it, so
        // a single thread can fix the order of all the commands.
        outcomes.push_back(client->send({{"op", "insert_paragraph"}, {"commandId", "c" + std::to_string(i)}}));
    }
    std::vector<std::future<json>> waits;
    for (auto& o : outcomes) waits.push_back(std::async(std::launch::async, o));
    for (int i = 0; i < n; ++i) {
        json call = desk.read_line();
        // Ids start at 1 and the loop at 0, so command c0 has id "1" and c199 has id "200".
        ASSERT_EQ(call["id"], std::to_string(i + 1));
        ASSERT_EQ(call["command"]["commandId"], "c" + std::to_string(i));
    }
    // Answered from last to first, each with its own id as the value, so call i must receive i + 1
    // and a mix-up would show.
    for (int i = n; i >= 1; --i)
        desk.send(R"({"type":"result","id":")" + std::to_string(i) + R"(","result":{"ok":true,"value":)" +
                  std::to_string(i) + "}}");
    for (int i = 0; i < n; ++i) EXPECT_EQ(waits[i].get()["value"], i + 1) << i;
}

TEST(BridgeClient, nothing_to_connect_to_gives_no_bridge) {
    std::uint16_t port;
    {
        // Binding finds a free port, and leaving the block closes the listener, so nothing is
        // listening there when the client tries it.
        auto l = std::move(TcpListener::bind_loopback()).value();
        port = l.port();
    }
    EXPECT_FALSE(BridgeClient::connect(port, "tok", {}));
}
