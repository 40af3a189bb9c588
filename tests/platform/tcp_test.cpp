#include <gtest/gtest.h>

#include <chrono>

#include "platform/tcp.h"

namespace kd {
namespace {

using namespace std::chrono_literals;

// A freed port whose last connection the listening side closed first lingers
// in TIME-WAIT; it is free to listen on again, as it is for other servers.
TEST(TcpListener, a_freed_port_with_a_connection_in_time_wait_binds_again_and_a_live_one_does_not) {
    auto first = TcpListener::bind_loopback();
    ASSERT_TRUE(first.ok());
    std::uint16_t port = first->port();
    {
        auto client = TcpStream::connect_loopback(port);
        ASSERT_TRUE(client.ok());
        bool failed = false;
        TcpStream served = first->accept_for(2s, failed);
        ASSERT_TRUE(served.valid());
        // The server's side ends first, so TIME-WAIT lands on the listening port.
        served.shutdown_both();
        char c;
        EXPECT_EQ(client->read_some_for(&c, 1, 2s), 0);
    }
    first->close();

    auto again = TcpListener::bind_loopback_port(port);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again->port(), port);
    // A port someone still listens on stays taken.
    EXPECT_FALSE(TcpListener::bind_loopback_port(port).ok());
}

}  // namespace
}  // namespace kd
