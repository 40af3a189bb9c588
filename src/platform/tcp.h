// Loopback TCP: a listener on 127.0.0.1 and a connected stream, for the local
// line protocols (the Office bridge). Nothing here ever binds or connects to
// any other address.
//
// A TcpStream may be read by one thread while another writes to it or shuts it
// down; shutdown wakes a blocked reader. Closing happens in the destructor,
// so share a stream through a shared_ptr when several owners need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace kd {

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : m_fd(fd) {}
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // A blocking connect to 127.0.0.1:port.
    static Result<TcpStream> connect_loopback(std::uint16_t port);

    bool valid() const { return m_fd >= 0; }
    // Up to `len` bytes; 0 at end of stream, -1 on an error. Interrupted reads
    // are retried.
    long read_some(char* buf, std::size_t len);
    // As read_some, but -2 when nothing arrived within `wait`.
    long read_some_for(char* buf, std::size_t len, std::chrono::milliseconds wait);
    // Writes every byte or fails; a peer that stops reading makes it fail once
    // `timeout` has passed without progress.
    bool write_all(std::string_view data, std::chrono::milliseconds timeout);
    // Ends both directions; a blocked reader sees the end of stream.
    void shutdown_both();

private:
    int m_fd = -1;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& other) noexcept : m_fd(other.m_fd), m_port(other.m_port) { other.m_fd = -1; }
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;

    // Listens on 127.0.0.1 on a port the system picks.
    static Result<TcpListener> bind_loopback();
    // Listens on 127.0.0.1:port (0: the system picks).
    static Result<TcpListener> bind_loopback_port(std::uint16_t port);

    std::uint16_t port() const { return m_port; }
    // Frees the port; later connections are refused.
    void close();
    // Waits up to `wait` for a connection. Nothing waiting gives an empty
    // stream; an error other than "would block" sets `failed`.
    TcpStream accept_for(std::chrono::milliseconds wait, bool& failed);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace kd
