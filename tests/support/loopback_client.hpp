// Clients of localclient on the loopback host for end-to-end tests: binarysend's own WebSocket
// client with a time bound on every operation, a raw TCP connection for clients that
// misbehave, the client's frame header, the whole binarysend scenario as one call, and a
// watchdog that ends a test which outlives its limit.
#pragma once

#include "platform/buffer.hpp"
#include "platform/websocket.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

// Socket buffer sizes for a connection, in bytes; 0 leaves the system's own (autotuned). They
// are set before the connection is made, never after: the opening of a TCP connection agrees
// the scale of its window from the receive buffer it has then, and a buffer shrunk later makes
// the kernel offer window it has no memory for, and drop what it is sent into it.
struct SocketBuffers {
    int receive = 0;
    int send = 0;
};

// A connected loopback TCP socket to 127.0.0.1:port (close-on-exec, no-delay); throws
// platform::Failure when the connection is refused.
int connectLoopback(std::uint16_t port, SocketBuffers buffers = {});

// The local port of a connected socket: the "P" of localclient's "open from 127.0.0.1:P".
std::uint16_t localPort(int fd);

// binarysend's WebSocket client on a socket of its own, so that every operation can be
// bounded: when one outlives its limit the socket is shut down, which ends it with a
// platform::Failure saying so.
class Client {
public:
    // Connects and completes the opening handshake within `limit`.
    static Client open(std::uint16_t port,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    static Client open(std::uint16_t port, SocketBuffers buffers,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

    void send(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void send(std::span<const std::string_view> pieces,
              std::chrono::milliseconds limit = std::chrono::seconds(30));
    platform::Buffer receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

    int fd() const { return fd_; }
    std::uint16_t localPort() const;
    // Whether bytes arrive (or the stream ends) within `limit`, without taking any.
    bool readable(std::chrono::milliseconds limit) const;
    // The first unread byte of the stream without taking it; -1 when none arrives in time.
    int peekByte(std::chrono::milliseconds limit) const;
    // Bytes waiting in the socket's receive queue (not those the client has buffered).
    std::size_t unreadBytes() const;

private:
    Client(int fd, platform::WebSocket ws) : fd_(fd), ws_(std::move(ws)) {}
    template <typename Action> auto bounded(std::chrono::milliseconds limit, Action&& action);

    int fd_;
    platform::WebSocket ws_;
};

// Shuts a socket down when a time limit passes before it is dismissed, which ends a blocking
// operation on it.
class SocketDeadline {
public:
    SocketDeadline(int fd, std::chrono::milliseconds limit);
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    ~SocketDeadline();
    // Whether the limit passed (and the socket was shut down).
    bool expired();

private:
    std::mutex mutex_;
    std::condition_variable dismissed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;
};

// A raw loopback TCP connection for clients that misbehave. Sends give up after 2 s.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, SocketBuffers buffers = {});
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    ~RawConnection();
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    std::uint16_t localPort() const;
    // Sends all of `bytes`; false when the server closed (its right) or the send timed out.
    bool send(std::string_view bytes);
    // Sends `bytes` over and over until the server ends the connection (true) or `stop` is set
    // (false, seen within 100 ms). A send the server takes nothing of for a while is tried
    // again: only the server's close ends a flood.
    bool floodUntilClosed(std::string_view bytes, const std::atomic<bool>& stop);
    // Sends the opening request and reads the answer's header (into `answer`, when given, up
    // to its empty line); true on 101.
    bool open(std::uint16_t port, std::string* answer = nullptr);
    // What arrives until `enough` says so, the server closes the connection, or `limit` passes.
    std::string readUntil(const std::function<bool(std::string_view)>& enough,
                          std::chrono::milliseconds limit);
    // Everything until the server closes the connection, or until `limit` passes.
    std::string readUntilClosed(std::chrono::milliseconds limit);
    // Ends with an orderly close (FIN), or with a reset instead.
    void close();
    void reset();

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A masked client frame header announcing `length` payload bytes (key 01 02 03 04).
std::string clientFrameHeader(std::uint8_t opcode, std::uint64_t length, bool fin = true);
// A whole masked client frame with that key.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);

// The scenario of binarysend on a fresh connection, checked step by step, all of it within
// `limit`: empty on success, else what went wrong.
std::string roundTripFailure(std::uint16_t port, const std::string& file,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same as a yes or no, printing what went wrong.
bool roundTrip(std::uint16_t port, const std::string& file);

// Aborts the process when the test outlives its limit, so that a hung server or client can't
// hang the suite.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string name);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace testing_support
