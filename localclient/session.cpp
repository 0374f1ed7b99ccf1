#include "localclient/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>
#include <variant>

namespace localclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Bytes asked of the WebSocket layer per read. It hands over at most one frame per read, so
// this only bounds how far a read may run past the limits checked between reads.
constexpr std::size_t readChunk = 1 << 20;

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string seconds(std::chrono::seconds s) {
    return std::to_string(s.count()) + " s";
}

} // namespace

Session::Session(std::shared_ptr<Network> network, tcp::socket socket, std::size_t endpoint,
                 ConnectionSlot slot)
    : network_(std::move(network)), options_(network_->options()), ws_(std::move(socket)),
      endpoint_(endpoint), slot_(std::move(slot)), writeTimer_(ws_.get_executor()),
      readTimer_(ws_.get_executor()) {}

void Session::start() {
    id_ = network_->enter(weak_from_this());
    error_code peerEc;
    auto const peer = beast::get_lowest_layer(ws_).remote_endpoint(peerEc);
    std::ostringstream from;
    if (network_->endpointCount() > 1) from << "on endpoint " << endpoint_ + 1 << " ";
    from << "from ";
    if (!peerEc)
        from << peer;
    else
        from << "unknown peer";
    network_->log().connection(id_, LogLimiter::Line::open, "open " + from.str());

    // Responses are whole messages written at once: never hold them back (Nagle).
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "localclient"); }));
    // Message limits are checked here, between reads, so that passing one always ends in a
    // close frame the client can read.
    ws_.read_message_max(std::numeric_limits<std::size_t>::max());
    ws_.next_layer().setTeardownLimit(options_.handshakeTimeout);
    ws_.binary(true);
    ws_.auto_fragment(false);
    // The read-ahead socket may complete a read inside the call that starts it: every
    // handler here is the last thing its step does.
    ws_.async_accept([self = shared_from_this()](error_code ec) {
        self->guarded([&] {
            if (ec)
                return self->endWith("closed before the handshake: " + self->handshakeFailure(ec));
            self->network_->join(self->id_, self->endpoint_);
            self->readNext();
        });
    });
}

void Session::deliver(Outgoing item) {
    if (ended_) return;
    queue_.push_back(std::move(item));
    writeNext();
}

// Runs a step of this connection; whatever it throws ends this connection alone.
template <class Step> void Session::guarded(Step&& step) noexcept {
    try {
        step();
    } catch (std::exception const& e) {
        try {
            end(std::string("internal failure: ") + e.what());
        } catch (...) {
            error_code ignored;
            beast::get_lowest_layer(ws_).close(ignored);
        }
    }
}

void Session::endWith(std::string const& line) {
    if (ended_) return;
    detach(line);
    closeSocket();
}

void Session::closeSocket() {
    writeTimer_.cancel();
    readTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    slot_.release(); // its descriptor is free at last
}

// Logs the end, lets go of everything the connection holds and leaves the network, so that
// nothing more is delivered to it.
void Session::detach(std::string const& line) {
    ended_ = true;
    network_->log().connection(id_, LogLimiter::Line::closed, line);
    network_->leave(id_, endpoint_);
    buffer_ = MessageBuffer();
    readTimer_.cancel();
    // A message being written stays until its write completes (the write refers to it).
    queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
}

void Session::closeWith(websocket::close_code code, std::string const& reason) {
    if (ended_) return;
    detach("closed: " + reason + "; sent close " + std::to_string(static_cast<int>(code)));
    // A write under way (a message queued by another connection) goes first; the write
    // timeout still watches it. The slot is held until the socket is closed.
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](error_code) { self->closeSocket(); });
}

std::string Session::handshakeFailure(error_code ec) const {
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream ||
        ec == beast::http::error::partial_message || ec == websocket::error::closed)
        return "by the client";
    if (ec == net::error::connection_reset) return "connection reset by the client";
    if (ec == beast::error::timeout)
        return "not finished within " + seconds(options_.handshakeTimeout) +
               " (--handshake-timeout)";
    return "not a WebSocket opening (" + ec.message() + ")";
}

void Session::readNext() {
    if (ended_) return;
    buffer_ = MessageBuffer(&network_->budget());
    readMore();
}

void Session::readMore() {
    // One byte past the limit is enough to know that a message passes it.
    std::uint64_t const room = options_.maxMessage + 1 - buffer_.size();
    auto const limit = static_cast<std::size_t>(std::min<std::uint64_t>(room, readChunk));
    // May complete inside this call.
    ws_.async_read_some(buffer_, limit, [self = shared_from_this()](error_code ec, std::size_t) {
        self->guarded([&] { self->onRead(ec); });
    });
}

void Session::onRead(error_code ec) {
    if (ended_) return;
    if (ec) return end(readFailure(ec));
    // The frame under way announces how much of it is still to come.
    std::uint64_t const announced =
        ws_.is_message_done() ? buffer_.size() : buffer_.size() + ws_.read_size_hint(1);
    if (announced > options_.maxMessage)
        return closeWith(websocket::close_code::too_big, "message over --max-message (" +
                                                             std::to_string(options_.maxMessage) +
                                                             " bytes)");
    if (network_->budget().exceeded())
        return closeWith(websocket::close_code::try_again_later,
                         "out of memory budget (--max-memory " +
                             std::to_string(options_.maxMemory) + " bytes)");
    if (!ws_.is_message_done()) {
        watchRead();
        return readMore();
    }
    readTimer_.cancel();
    readWatched_ = false;
    handle(std::make_shared<MessageBuffer>(std::move(buffer_)));
}

// Ends the connection when the message under way gets no byte for --read-timeout: a peer that
// stops in the middle of a message costs what it holds only that long.
void Session::watchRead() {
    lastRead_ = Clock::now();
    if (readWatched_) return;
    readWatched_ = true;
    armReadTimer();
}

void Session::armReadTimer() {
    readTimer_.expires_at(lastRead_ + options_.readTimeout);
    readTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->ended_ || !self->readWatched_) return;
        self->guarded([&] {
            auto const timeout = self->options_.readTimeout;
            if (Clock::now() - self->lastRead_ < timeout) return self->armReadTimer();
            self->end("no byte of the message under way for " + seconds(timeout) +
                      " (--read-timeout; " + std::to_string(self->buffer_.size()) +
                      " bytes of it had arrived)");
        });
    });
}

std::string Session::readFailure(error_code ec) const {
    bool const midMessage = !ws_.is_message_done() || buffer_.size() > 0;
    std::string const arrived =
        " mid-message (" + std::to_string(buffer_.size()) + " bytes of it had arrived)";
    // A client that sent its close frame has closed, whether or not it then also closed its
    // side of the connection within the time allowed.
    bool const closeFrameArrived = ws_.reason().code != websocket::close_code::none;
    if (ec == websocket::error::closed || (ec == beast::error::timeout && closeFrameArrived))
        return "by the client (close " + std::to_string(ws_.reason().code) + ")";
    if (ec == net::error::eof) return "by the client" + (midMessage ? arrived : "");
    if (ec == net::error::connection_reset)
        return "connection reset by the client" + (midMessage ? arrived : "");
    if (ec == beast::error::timeout)
        return "the closing handshake was not finished within " +
               seconds(options_.handshakeTimeout) + " (--handshake-timeout)";
    if (buffer_.allocationFailed())
        return "internal failure: out of memory for a message of more than " +
               std::to_string(buffer_.size()) + " bytes";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
        return "protocol error: " + ec.message();
    return ec.message();
}

void Session::handle(std::shared_ptr<MessageBuffer const> request) {
    auto decision = network_->handle(id_, endpoint_, std::move(request));
    std::visit(Overloaded{
                   [&](Network::Answer& answer) {
                       Outgoing item;
                       item.head = std::move(answer.bytes);
                       item.trace = std::move(answer.trace);
                       item.answer = true;
                       deliver(std::move(item));
                   },
                   [&](Network::AwaitDelivery) { awaitAnswer(); },
                   [&](Network::ReadOn) { readNext(); },
               },
               decision);
}

// The answer to this connection's request is on its way, and its next request is read only
// after it: meanwhile the socket is still watched, so that a client that closes or resets
// is noticed at once (and what waits for it is dropped), not when the answer is due.
void Session::awaitAnswer() {
    if (ended_ || awaiting_) return;
    bool const queued =
        std::any_of(queue_.begin(), queue_.end(), [](Outgoing const& item) { return item.answer; });
    if (queued) return; // being written: the write tells how the connection is
    awaiting_ = true;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->guarded([&] {
            if (ec || self->ended_ || !self->awaiting_) return;
            self->awaiting_ = false;
            char byte = 0;
            auto& s = beast::get_lowest_layer(self->ws_);
            ssize_t const n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) return self->end("by the client");
            if (n < 0 && errno == ECONNRESET) return self->end("connection reset by the client");
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return self->awaitAnswer();
            // The client sent more already: it is read after the answer.
        });
    });
}

void Session::writeNext() {
    if (writing_ || queue_.empty() || ended_) return;
    writing_ = true;
    writeStarted_ = Clock::now();
    auto const& item = queue_.front();
    if (!item.trace.empty()) trace(item.trace);
    std::array<net::const_buffer, 2> const buffers{net::buffer(item.head),
                                                   net::buffer(item.body.data(), item.body.size())};
    ws_.async_write(buffers, [self = shared_from_this()](error_code ec, std::size_t) {
        self->guarded([&] { self->onWritten(ec); });
    });
    watchWrite();
}

void Session::onWritten(error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    auto finished = std::move(queue_.front());
    queue_.pop_front();
    finished.bodyOwner.reset(); // release the request buffer before anything else
    if (ended_) return;
    if (ec) return end("write failed: " + ec.message());
    if (finished.answer) {
        awaiting_ = false;
        readNext();
    }
    writeNext();
}

// Ends the connection when the write under way makes no progress for --write-timeout: a peer
// that stops reading costs its own connection, nobody else's.
void Session::watchWrite() {
    auto const last = std::max(writeStarted_, ws_.next_layer().lastWriteProgress());
    writeTimer_.expires_at(last + options_.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || !self->writing_) return;
        self->guarded([&] {
            auto const timeout = self->options_.writeTimeout;
            auto const last =
                std::max(self->writeStarted_, self->ws_.next_layer().lastWriteProgress());
            if (Clock::now() - last < timeout) return self->watchWrite();
            if (self->ended_) return self->closeSocket(); // closing, and stuck behind it
            self->end("writes made no progress for " + seconds(timeout) + " (--write-timeout)");
        });
    });
}

void Session::trace(std::string const& text) const {
    network_->log().trace(id_, text);
}

} // namespace localclient
