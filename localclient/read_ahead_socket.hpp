// The TCP socket under each WebSocket connection. It reads the socket in large chunks, so that
// a message arriving in many small frames costs one system call per chunk rather than two per
// frame (the WebSocket layer asks for a frame header, then for the rest of the frame), and it
// hands buffered bytes over at once, without a trip through the event loop. It also notes when
// a write last made progress, so the server can tell a peer that stopped reading, and it ends
// a connection after its closing handshake within a time limit.
//
// The read-ahead buffer exists only while bytes are flowing: it is released as soon as it is
// empty and the socket has nothing more, so idle connections hold none.
#pragma once

#include "localclient/drain.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace localclient {

// Reads completed directly, one inside another, on this thread at the moment.
inline int& directCompletionDepth() noexcept {
    thread_local int depth = 0;
    return depth;
}

class ReadAheadSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    // Bytes read from the socket at a time when the reader asks for less.
    static constexpr std::size_t chunkSize = 256 * 1024;

    explicit ReadAheadSocket(socket_type socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    socket_type& next_layer() noexcept { return socket_; }
    socket_type const& next_layer() const noexcept { return socket_; }

    // How long the end of a connection may wait for the peer to close its side.
    void setTeardownLimit(std::chrono::steady_clock::duration limit) noexcept {
        teardownLimit_ = limit;
    }

    // When a write last moved bytes.
    Clock::time_point lastWriteProgress() const noexcept { return lastWriteProgress_; }

    template <class MutableBuffers, class Handler>
    void async_read_some(MutableBuffers const& buffers, Handler&& handler) {
        startRead(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(ConstBuffers const& buffers, Handler&& handler) {
        socket_.async_write_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                              error_code ec, std::size_t n) mutable {
            if (n > 0) lastWriteProgress_ = Clock::now();
            std::move(handler)(ec, n); // may end the connection: nothing of this after it
        });
    }

    // The end of a connection after the closing handshake: stop sending, read and drop until
    // the peer closes its side or the teardown limit passes (then the error is a timeout),
    // close the socket.
    template <class Handler> void asyncTeardown(Handler&& handler) {
        error_code ignored;
        socket_.shutdown(socket_type::shutdown_send, ignored);
        ahead_.reset();
        begin_ = end_ = 0;
        drainAndClose(socket_, teardownLimit_, std::forward<Handler>(handler));
    }

private:
    template <class MutableBuffers, class Handler>
    void startRead(MutableBuffers const& buffers, Handler&& handler) {
        namespace net = boost::asio;
        if (begin_ < end_)
            return complete(std::forward<Handler>(handler), {}, takeBuffered(buffers));
        // A reader that asks for a whole chunk or more gets the bytes straight from the socket.
        if (net::buffer_size(buffers) >= chunkSize)
            return socket_.async_read_some(buffers, std::forward<Handler>(handler));
        if (!ahead_) ahead_.reset(new char[chunkSize]);
        ssize_t const n = ::recv(socket_.native_handle(), ahead_.get(), chunkSize, MSG_DONTWAIT);
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return complete(std::forward<Handler>(handler), {}, takeBuffered(buffers));
        }
        if (n == 0) return complete(std::forward<Handler>(handler), net::error::eof, 0);
        if (errno == EINTR) return startRead(buffers, std::forward<Handler>(handler));
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return complete(std::forward<Handler>(handler),
                            error_code(errno, boost::system::system_category()), 0);
        ahead_.reset(); // nothing is flowing: hold no buffer while waiting
        socket_.async_wait(
            socket_type::wait_read,
            [this, buffers, handler = std::forward<Handler>(handler)](error_code ec) mutable {
                if (ec) return std::move(handler)(ec, 0);
                startRead(buffers, std::move(handler));
            });
    }

    template <class MutableBuffers> std::size_t takeBuffered(MutableBuffers const& buffers) {
        std::size_t const n = boost::asio::buffer_copy(
            buffers, boost::asio::const_buffer(ahead_.get() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    // Completes a read whose bytes are already here. Called directly while the chain of reads
    // completed this way is short; past that, through the event loop, so a message that sits
    // whole in the buffer cannot nest calls without bound.
    template <class Handler> void complete(Handler&& handler, error_code ec, std::size_t n) {
        static constexpr int maxDirectDepth = 16;
        int& depth = directCompletionDepth();
        if (depth >= maxDirectDepth) {
            boost::asio::post(socket_.get_executor(), boost::beast::bind_front_handler(
                                                          std::forward<Handler>(handler), ec, n));
            return;
        }
        ++depth;
        std::forward<Handler>(handler)(ec, n); // may end the connection: nothing of this after it
        --depth;
    }

    socket_type socket_;
    std::unique_ptr<char[]> ahead_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Clock::time_point lastWriteProgress_{};
    std::chrono::steady_clock::duration teardownLimit_ = std::chrono::seconds(30);
};

// Closing the connection at the end of the WebSocket closing handshake: what the socket does.
inline void teardown(boost::beast::role_type role, ReadAheadSocket& socket,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type, ReadAheadSocket& socket, Handler&& handler) {
    socket.asyncTeardown(std::forward<Handler>(handler));
}

} // namespace localclient
