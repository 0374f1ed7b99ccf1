#include "localclient/control_server.hpp"

#include "localclient/listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

namespace localclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string plainAnswer(int status, std::string_view text) {
    auto const body = errorBody(text) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
           "\r\nServer: localclient\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

// One control connection: requests read one after the other, each answered before the next
// is read.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    ControlConnection(std::shared_ptr<ControlServer> server, tcp::socket socket)
        : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()),
          quiet_(socket_.get_executor()) {}
    ~ControlConnection() { server_->forget(this); }

    void start() {
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        readNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (waiting_) server_->journal_.forget(*waiting_);
        waiting_.reset();
        timer_.cancel();
        quiet_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    void readNext() {
        if (closed_) return;
        parser_.emplace();
        limitControlParser(*parser_);
        armTimer();
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    // The request and its answer within the time limit: past it, a connection that is idle
    // is closed and one in the middle of a request is answered 408.
    void armTimer() {
        timer_.expires_after(server_->requestTimeout_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return;
            if (self->writing_ || (!self->parser_->got_some() && self->buffer_.size() == 0))
                return self->close();
            self->timedOut_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void onRead(error_code ec) {
        if (closed_) return;
        if (timedOut_)
            return finalWords(408, "the request was not read within " +
                                       std::to_string(server_->requestTimeout_.count()) +
                                       " s (--handshake-timeout)");
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return finalWords(431, "request headers over " + std::to_string(controlHeadLimit) +
                                       " bytes");
        if (ec == http::error::body_limit)
            return finalWords(413, "a body over " + std::to_string(controlBodyLimit) + " bytes");
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted)
            return close();
        if (ec) return finalWords(400, "not an HTTP/1.1 request (" + ec.message() + ")");

        auto const& message = parser_->get();
        keepAlive_ = message.keep_alive();
        auto const request = controlRequestOf(message);

        ControlResult result;
        try {
            result = serveControl(request, server_->steering_, server_->address_);
        } catch (std::exception const& e) {
            result = ControlAnswer{
                500, errorBody(std::string("internal failure: ") + e.what()), {}, {}};
        }
        if (auto* answer = std::get_if<ControlAnswer>(&result)) return respond(std::move(*answer));
        if (auto const* stream = std::get_if<StreamEvents>(&result))
            return startStream(stream->from);
        // GET /quiet: the time limit does not cover the wait.
        timer_.cancel();
        quietUntil_ = std::chrono::steady_clock::now() + std::get<AwaitQuiet>(result).timeout;
        waitQuiet();
    }

    void waitQuiet() {
        if (closed_) return;
        auto const inFlight = server_->steering_.inFlight();
        if (inFlight == 0 || std::chrono::steady_clock::now() >= quietUntil_) {
            armTimer();
            return respond(quietAnswer(inFlight));
        }
        auto const next =
            std::min(quietUntil_, std::chrono::steady_clock::now() +
                                      std::chrono::steady_clock::duration(quietPollInterval));
        quiet_.expires_at(next);
        quiet_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            self->waitQuiet();
        });
    }

    void respond(ControlAnswer answer) {
        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(answer.status));
        response_.set(http::field::server, "localclient");
        if (answer.contentType.empty()) {
            response_.set(http::field::content_type, "application/json");
            answer.body += '\n';
        } else {
            // The page: its own scripts and styles only, never framed, never cached stale.
            response_.set(http::field::content_type, answer.contentType);
            response_.set("Content-Security-Policy",
                          "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "img-src 'self' data:; frame-ancestors 'none'");
            response_.set(http::field::cache_control, "no-store");
            response_.set("X-Content-Type-Options", "nosniff");
        }
        if (!answer.allow.empty()) response_.set(http::field::allow, answer.allow);
        response_.keep_alive(keepAlive_);
        response_.body() = std::move(answer.body);
        response_.prepare_payload();
        writing_ = true;
        http::async_write(socket_, response_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec || !self->keepAlive_) return self->close();
                              self->readNext();
                          });
    }

    // GET /events: the head, then the journal's lines from `from` on, then each as it comes,
    // until the reader goes (or stops reading: a write that makes no progress within the time
    // limit ends the stream).
    void startStream(std::uint64_t from) {
        timer_.cancel();
        next_ = from;
        out_ = "HTTP/1.1 200 OK\r\nServer: localclient\r\nContent-Type: text/event-stream\r\n"
               "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
               "Connection: close\r\n\r\n";
        watchReader();
        writeStream();
    }

    // A stream reads nothing more: what the reader sends is dropped, its end ends the stream.
    void watchReader() {
        socket_.async_read_some(net::buffer(drain_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->watchReader();
                                });
    }

    void writeStream() {
        if (closed_) return;
        next_ = server_->journal_.read(next_, streamChunk, out_);
        if (out_.empty()) return waitForEvents();
        writing_ = true;
        timer_.expires_after(server_->requestTimeout_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->writing_) return;
            // A reader that does not read: what waits for it is dropped with the connection.
            error_code ignored;
            self->socket_.set_option(net::socket_base::linger(true, 0), ignored);
            self->close();
        });
        net::async_write(socket_, net::buffer(out_),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->writing_ = false;
                             self->timer_.cancel();
                             if (ec) return self->close();
                             self->out_.clear();
                             self->writeStream();
                         });
    }

    // Woken on the network's thread when the next line is there, it writes a moment later,
    // what came meanwhile with it: a few writes a second, however many events.
    void waitForEvents() {
        std::weak_ptr<ControlConnection> weak = shared_from_this();
        auto executor = socket_.get_executor();
        waiting_ = server_->journal_.wakeAfter(next_, [weak, executor] {
            net::post(executor, [weak] {
                auto self = weak.lock();
                if (!self || self->closed_) return;
                self->waiting_.reset();
                self->quiet_.expires_after(streamPace);
                self->quiet_.async_wait([self](error_code ec) {
                    if (!ec) self->writeStream();
                });
            });
        });
    }

    // An answer after which the connection closes: what was read cannot be followed.
    void finalWords(int status, std::string const& text) {
        last_ = plainAnswer(status, text);
        writing_ = true;
        armTimer();
        net::async_write(socket_, net::buffer(last_),
                         [self = shared_from_this()](error_code, std::size_t) { self->close(); });
    }

    std::shared_ptr<ControlServer> server_;
    tcp::socket socket_;
    net::steady_timer timer_;
    net::steady_timer quiet_; // GET /quiet's wait; a stream's pace
    beast::flat_buffer buffer_{controlHeadLimit + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::string last_;
    std::string out_;                      // a stream's next write
    std::uint64_t next_ = 0;               // a stream's next line
    std::optional<std::uint64_t> waiting_; // a stream's wake-up ticket, while it waits
    std::array<char, 512> drain_{};
    std::chrono::steady_clock::time_point quietUntil_;
    bool keepAlive_ = true;
    bool writing_ = false;
    bool timedOut_ = false;
    bool closed_ = false;
};

ControlServer::ControlServer(net::io_context& ioc, std::string const& host, std::uint16_t port,
                             std::chrono::seconds requestTimeout, Steering& steering,
                             EventJournal& journal)
    : acceptor_(ioc), retry_(ioc), requestTimeout_(requestTimeout), steering_(steering),
      journal_(journal) {
    if (auto const failure = listenAt(acceptor_, listeningAddress(ioc, host, port),
                                      static_cast<int>(maxControlConnections)))
        throw std::runtime_error("cannot serve the control API on " + host + ":" +
                                 std::to_string(port) + ": " + failure->text());
    error_code ec;
    endpoint_ = acceptor_.local_endpoint(ec);
    address_.host = host;
    address_.port = endpoint_.port();
}

ControlServer::~ControlServer() = default;

void ControlServer::start() {
    acceptNext();
}

void ControlServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    auto const open = connections_;
    for (auto* connection : open)
        connection->close();
}

std::string ControlServer::url() const {
    auto const address = endpoint_.address();
    std::string url = "http://";
    if (address.is_v6()) url += '[';
    url += address.to_string();
    if (address.is_v6()) url += ']';
    return url + ":" + std::to_string(endpoint_.port());
}

// A connection past the cap, answered 503, while what it still sends is dropped.
struct RefusedConnection {
    explicit RefusedConnection(tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;
    std::array<char, 4096> bytes{};
};

void ControlServer::linger(tcp::socket socket) {
    auto refused = std::make_shared<RefusedConnection>(std::move(socket));
    ++refusing_;
    refused->timer.expires_after(refusalLinger);
    refused->timer.async_wait([refused](error_code ec) {
        if (ec) return;
        error_code ignored;
        refused->socket.close(ignored);
    });
    drainRefused(std::move(refused));
}

void ControlServer::drainRefused(std::shared_ptr<RefusedConnection> refused) {
    auto& socket = refused->socket;
    socket.async_read_some(net::buffer(refused->bytes),
                           [self = shared_from_this(), refused](error_code ec, std::size_t) {
                               if (!ec) return self->drainRefused(refused);
                               --self->refusing_;
                               refused->timer.cancel();
                               error_code ignored;
                               refused->socket.close(ignored);
                           });
}

void ControlServer::acceptNext() {
    if (stopped_) return;
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (self->stopped_) return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later.
            if (ec == net::error::operation_aborted) return;
            self->retry_.expires_after(std::chrono::milliseconds(100));
            self->retry_.async_wait([self](error_code retryEc) {
                if (!retryEc) self->acceptNext();
            });
            return;
        }
        if (self->connections_.size() >= maxControlConnections) {
            // Its answer fits any socket buffer: written at once, without waiting.
            auto const answer =
                plainAnswer(503, "control connections are limited to " +
                                     std::to_string(maxControlConnections) + " at once");
            error_code ignored;
            socket.non_blocking(true, ignored);
            socket.write_some(net::buffer(answer), ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            // What the client sends meanwhile is read and dropped for a moment, so that its
            // request does not turn the close into a reset that loses the answer; a few at a
            // time, the rest closed at once.
            if (self->refusing_ < maxControlConnections) self->linger(std::move(socket));
        } else {
            auto connection = std::make_shared<ControlConnection>(self, std::move(socket));
            self->connections_.insert(connection.get());
            connection->start();
        }
        self->acceptNext();
    });
}

} // namespace localclient
