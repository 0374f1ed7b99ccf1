// The last moments of a TCP connection: read and drop what the peer still sends until it
// closes its side or a time limit passes, then close. Closing with unread bytes would make the
// kernel answer with a reset, which can overtake what was sent last.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace localclient {

namespace detail {

template <class Handler> struct Drain : std::enable_shared_from_this<Drain<Handler>> {
    using error_code = boost::system::error_code;

    Drain(boost::asio::ip::tcp::socket& s, Handler&& h)
        : socket(s), timer(s.get_executor()), handler(std::move(h)) {}

    void start(std::chrono::steady_clock::duration limit) {
        timer.expires_after(limit);
        timer.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            self->timedOut = true;
            error_code ignored;
            self->socket.close(ignored);
        });
        read();
    }

    void read() {
        socket.async_read_some(boost::asio::buffer(scratch),
                               [self = this->shared_from_this()](error_code ec, std::size_t) {
                                   if (!ec) return self->read();
                                   self->timer.cancel();
                                   error_code ignored;
                                   self->socket.close(ignored);
                                   if (ec == boost::asio::error::eof) ec = {};
                                   if (self->timedOut) ec = boost::beast::error::timeout;
                                   std::move(self->handler)(ec);
                               });
    }

    boost::asio::ip::tcp::socket& socket;
    boost::asio::steady_timer timer;
    Handler handler;
    bool timedOut = false;
    std::array<char, 4096> scratch{};
};

} // namespace detail

// Reads and drops until the peer closes its side, or until `limit` passes, then closes
// `socket` and calls `handler(error_code)`: no error on a clean end, a timeout when the limit
// passed. The socket must outlive the call (the handler may own it).
template <class Handler>
void drainAndClose(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
                   Handler&& handler) {
    std::make_shared<detail::Drain<std::decay_t<Handler>>>(socket, std::forward<Handler>(handler))
        ->start(limit);
}

} // namespace localclient
