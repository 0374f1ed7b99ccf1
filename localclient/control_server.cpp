#include "localclient/control_server.hpp"

#include "localclient/listener.hpp"
#include "localclient/pace.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace localclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// An answer's body with the events count (--events) appended: a JSON object gets the field
// "events"; what is not one is left as it is (the answer then carries the count as a header).
bool withEventsField(std::string& body, std::optional<std::uint64_t> events) {
    if (!events || body.size() < 2 || body.front() != '{' || body.back() != '}') return false;
    body.pop_back();
    if (body.size() > 1) body += ',';
    body += "\"events\":" + std::to_string(*events) + "}";
    return true;
}

// An answer and the end of its connection, as bytes, with the events count.
std::string closingAnswer(ControlAnswer answer, std::optional<std::uint64_t> events) {
    withEventsField(answer.body, events);
    auto const body = answer.body + "\n";
    return "HTTP/1.1 " + std::to_string(answer.status) + " " +
           std::string(statusText(answer.status)) +
           "\r\nServer: localclient\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string plainAnswer(int status, std::string_view text, std::optional<std::uint64_t> events) {
    return closingAnswer(ControlAnswer{status, errorBody(text), {}, {}}, events);
}

std::string secondsText(Clock::duration length) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(length).count());
    return text;
}

} // namespace

// One control connection: requests read one after the other, each answered before the next
// is read.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    ControlConnection(std::shared_ptr<ControlServer> server, tcp::socket socket)
        : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()),
          streamTimer_(socket_.get_executor()),
          pace_(server_->limits_.stall, server_->limits_.minRate) {}
    ~ControlConnection() { server_->forget(this); }

    void start() {
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        readNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (state_ == State::quiet) server_->waitEnds();
        if (waiting_) server_->journal_.forget(*waiting_);
        waiting_.reset();
        streamTimer_.cancel();
        server_->forget(this);
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Whether it waits for its client (idle between requests, or with a request not yet
    // whole), and since when: at the cap, the one that has waited longest gives way.
    bool waitsForClient() const noexcept {
        return !closed_ && (state_ == State::reading || state_ == State::streaming);
    }
    Clock::time_point waitingSince() const noexcept { return waitingSince_; }

    // A wait for quiet that nothing is in flight for any more is answered.
    void quietCame() {
        if (state_ == State::quiet) endWait(0);
    }

private:
    enum class State { reading, quiet, answering, streaming };

    void readNext() {
        if (closed_) return;
        state_ = State::reading;
        parser_.emplace();
        limitControlParser(*parser_);
        headBytes_ = 0;
        underWay_ = false;
        waitingSince_ = Clock::now();
        deadline_ = waitingSince_ + server_->limits_.request;
        armTimer();
        parse(); // what came behind the last request
    }

    // The time limits: the whole request and its answer by the deadline; a request under way
    // keeping its pace.
    void armTimer() {
        auto at = deadline_;
        if (underWay_ && state_ == State::reading) at = std::min(at, pace_.nextCheck());
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return;
            self->onTimer();
        });
    }

    void onTimer() {
        if (state_ == State::streaming) return; // its own timer
        auto const now = Clock::now();
        if (state_ == State::quiet) return endWait(server_->steering_.inFlight());
        if (state_ == State::answering) {
            if (now >= deadline_) close(); // its answer is not taken
            return;
        }
        if (now >= deadline_) {
            if (!underWay_) return close();
            return finalWords(408, "the request was not read within " +
                                       std::to_string(server_->limits_.request.count()) +
                                       " s (--handshake-timeout)");
        }
        switch (pace_.check(now)) {
        case Pace::Verdict::stalled:
            return finalWords(408, "no byte of the request came for " +
                                       std::to_string(server_->limits_.stall.count()) +
                                       " s (--read-timeout)");
        case Pace::Verdict::slow:
            return finalWords(408, "the request came slower than --min-rate " +
                                       std::to_string(server_->limits_.minRate) + " bytes/s (" +
                                       std::to_string(pace_.windowBytes()) + " bytes in " +
                                       secondsText(pace_.windowLength(now)) + " s)");
        case Pace::Verdict::moving:
            return armTimer();
        }
    }

    // Parses what has come; reads on while the request is not whole.
    void parse() {
        if (closed_ || state_ != State::reading) return;
        if (!underWay_ && buffer_.size() != 0) {
            // A request is under way from its first byte.
            underWay_ = true;
            received_ = buffer_.size();
            pace_.start(Clock::now(), 0);
            pace_.moved(Clock::now(), received_);
            armTimer();
        }
        while (buffer_.size() != 0 && !parser_->is_done()) {
            bool const headDone = parser_->is_header_done();
            error_code ec;
            auto const used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (!headDone) headBytes_ += used;
            if (ec == http::error::need_more) break;
            if (ec) return refuseRead(ec);
            if (!headDone && parser_->is_header_done())
                if (auto const refused = refusedHead(parser_->get().base(), headBytes_))
                    return finalWords(*refused);
            if (used == 0) break;
        }
        if (parser_->is_done()) return serve();
        if (!parser_->is_header_done() && buffer_.size() >= buffer_.max_size())
            return finalWords(431, "request headers over " + std::to_string(controlHeadLimit) +
                                       " bytes");
        readSome();
    }

    void readSome() {
        auto const room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                           error_code ec, std::size_t n) {
            if (self->closed_ || self->state_ != State::reading) return;
            if (ec) {
                // The client went, whether or not in the middle of a request.
                if (ec == net::error::eof && self->underWay_) {
                    error_code ended;
                    self->parser_->put_eof(ended);
                    if (!ended && self->parser_->is_done()) return self->serve();
                }
                return self->close();
            }
            self->buffer_.commit(n);
            self->received_ += n;
            if (self->underWay_) self->pace_.moved(Clock::now(), self->received_);
            self->parse();
        });
    }

    void refuseRead(error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return finalWords(431, "request headers over " + std::to_string(controlHeadLimit) +
                                       " bytes");
        if (ec == http::error::body_limit)
            return finalWords(413, "a body over " + std::to_string(controlBodyLimit) + " bytes");
        finalWords(400, "not an HTTP/1.1 request (" + ec.message() + ")");
    }

    void serve() {
        state_ = State::answering;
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
        auto const timeout = std::get<AwaitQuiet>(result).timeout;
        auto const inFlight = server_->steering_.inFlight();
        if (inFlight == 0 || timeout.count() == 0) return respond(quietAnswer(inFlight));
        state_ = State::quiet;
        server_->waitBegins();
        deadline_ = Clock::now() + timeout;
        armTimer();
        watch();
    }

    // While it waits, the client's end is watched: a client that has gone ends its wait at once.
    // What it sends meanwhile (its next requests) is kept for after the answer.
    void watch() {
        if (buffer_.size() >= buffer_.max_size()) return; // kept whole: not watched any more
        watching_ = true;
        auto const room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                           error_code ec, std::size_t n) {
            self->watching_ = false;
            if (self->closed_) return;
            if (!ec) self->buffer_.commit(n);
            if (self->state_ != State::quiet) {
                // The wait ended meanwhile: its answer goes now, unless the client has gone.
                if (ec && ec != net::error::operation_aborted) return self->close();
                return self->respond(std::move(self->waited_));
            }
            if (ec) return self->close();
            self->watch();
        });
    }

    void endWait(std::size_t inFlight) {
        if (state_ != State::quiet) return;
        state_ = State::answering;
        server_->waitEnds();
        waited_ = quietAnswer(inFlight);
        if (!watching_) return respond(std::move(waited_));
        error_code ignored;
        socket_.cancel(ignored); // the watch ends, and answers
    }

    void respond(ControlAnswer answer) {
        state_ = State::answering;
        deadline_ = Clock::now() + server_->limits_.request;
        armTimer();
        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(answer.status));
        response_.set(http::field::server, "localclient");
        if (answer.contentType.empty()) {
            response_.set(http::field::content_type, "application/json");
            auto const events = server_->steering_.eventsWritten();
            if (!withEventsField(answer.body, events) && events)
                response_.set("Localclient-Events", std::to_string(*events));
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
        http::async_write(socket_, response_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec || !self->keepAlive_) return self->close();
                              self->readNext();
                          });
    }

    // GET /events: the head, then the journal's lines from `from` on, then each as it comes,
    // until the reader goes (or stops reading: a write that makes no progress within the time
    // limit ends the stream, what waited for it dropped).
    void startStream(std::uint64_t from) {
        state_ = State::streaming;
        waitingSince_ = Clock::now();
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
                                    if (self->closed_) return;
                                    if (ec) return self->close();
                                    self->watchReader();
                                });
    }

    void writeStream() {
        if (closed_) return;
        next_ = server_->journal_.read(next_, streamChunk, out_);
        if (out_.empty()) return waitForEvents();
        writing_ = true;
        streamTimer_.expires_after(server_->limits_.request);
        streamTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_ || !self->writing_) return;
            // A reader that does not read: what waits for it is dropped with the connection.
            error_code ignored;
            self->socket_.set_option(net::socket_base::linger(true, 0), ignored);
            self->close();
        });
        net::async_write(socket_, net::buffer(out_),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (self->closed_) return;
                             self->streamTimer_.cancel();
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
                self->streamTimer_.expires_after(streamPace);
                self->streamTimer_.async_wait([self](error_code ec) {
                    if (!ec && !self->closed_) self->writeStream();
                });
            });
        });
    }

    // An answer after which the connection closes: what was read cannot be followed.
    void finalWords(int status, std::string const& text) {
        finalWords(ControlAnswer{status, errorBody(text), {}, {}});
    }
    void finalWords(ControlAnswer const& answer) {
        state_ = State::answering;
        last_ = closingAnswer(answer, server_->steering_.eventsWritten());
        deadline_ = Clock::now() + server_->limits_.request;
        armTimer();
        error_code ignored;
        socket_.cancel(ignored); // a read under way ends
        net::async_write(socket_, net::buffer(last_),
                         [self = shared_from_this()](error_code, std::size_t) { self->close(); });
    }

    std::shared_ptr<ControlServer> server_;
    tcp::socket socket_;
    net::steady_timer timer_;
    net::steady_timer streamTimer_; // a stream's write limit, and its pace
    beast::flat_buffer buffer_{controlHeadLimit + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::string last_;
    ControlAnswer waited_;
    std::string out_;                      // a stream's next write
    std::uint64_t next_ = 0;               // a stream's next line
    std::optional<std::uint64_t> waiting_; // a stream's wake-up ticket, while it waits
    std::array<char, 512> drain_{};
    bool writing_ = false;
    Pace pace_;
    State state_ = State::reading;
    Clock::time_point waitingSince_{};
    Clock::time_point deadline_{};
    std::size_t headBytes_ = 0;
    std::uint64_t received_ = 0; // bytes of the request under way
    bool underWay_ = false;
    bool keepAlive_ = true;
    bool watching_ = false;
    bool closed_ = false;
};

ControlServer::ControlServer(net::io_context& ioc, std::string const& host, std::uint16_t port,
                             ControlLimits limits, Steering& steering, EventJournal& journal)
    : acceptor_(ioc), retry_(ioc), lookLater_(ioc), limits_(limits), steering_(steering),
      journal_(journal) {
    if (auto const failure =
            listenAt(acceptor_, listeningAddress(ioc, host, port), controlBacklog))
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
    lookLater_.cancel();
    auto const open = connections_;
    for (auto* connection : open)
        connection->close();
    steering_.whenInFlightMayFall(nullptr);
}

std::string ControlServer::url() const {
    auto const address = endpoint_.address();
    std::string url = "http://";
    if (address.is_v6()) url += '[';
    url += address.to_string();
    if (address.is_v6()) url += ']';
    return url + ":" + std::to_string(endpoint_.port());
}

void ControlServer::waitBegins() {
    if (waits_++ != 0) return;
    waiting_ = true;
    steering_.whenInFlightMayFall([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->mayBeQuiet();
    });
}

void ControlServer::waitEnds() {
    if (waits_ == 0 || --waits_ != 0) return;
    waiting_ = false;
    steering_.whenInFlightMayFall(nullptr);
}

void ControlServer::mayBeQuiet() {
    if (!waiting_ || lookPosted_.exchange(true)) return;
    net::post(acceptor_.get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->lookPosted_ = false;
            self->lookForQuiet();
        }
    });
}

void ControlServer::lookForQuiet() {
    if (stopped_ || waits_ == 0 || lookDelayed_) return;
    auto const now = Clock::now();
    if (now < lastLook_ + quietLookSpacing) {
        lookDelayed_ = true;
        lookLater_.expires_at(lastLook_ + quietLookSpacing);
        lookLater_.async_wait([self = shared_from_this()](error_code ec) {
            self->lookDelayed_ = false;
            if (!ec) self->lookForQuiet();
        });
        return;
    }
    lastLook_ = now;
    if (steering_.inFlight() != 0) return;
    std::vector<std::shared_ptr<ControlConnection>> waiting;
    for (auto* connection : connections_)
        if (auto kept = connection->weak_from_this().lock()) waiting.push_back(std::move(kept));
    for (auto const& connection : waiting)
        connection->quietCame();
}

// A connection past the cap, answered 503, while what it still sends is dropped.
struct RefusedConnection {
    explicit RefusedConnection(tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;
    std::array<char, 4096> bytes{};
};

// Counts the connection in refusing_ until drainRefused() ends it. Arriving data does not renew
// the timer, so a client that keeps sending is cut off after refusalLinger; closing the socket
// fails the pending read, which does the clean-up.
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

// Reads over the same bytes again and again, as nothing uses them. The first error, the client's
// normal end included, stops the chain, so refusing_ goes down once for each connection.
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

// At the cap, the connection that has waited longest for its client gives way; when none
// waits for its client, the new one is answered 503.
void ControlServer::admit(tcp::socket socket) {
    if (connections_.size() >= maxControlConnections) {
        ControlConnection* oldest = nullptr;
        for (auto* connection : connections_)
            if (connection->waitsForClient() &&
                (!oldest || connection->waitingSince() < oldest->waitingSince()))
                oldest = connection;
        if (oldest) oldest->close();
    }
    if (connections_.size() >= maxControlConnections) {
        // Its answer fits any socket buffer: written at once, without waiting.
        auto const answer = plainAnswer(
            503, "control connections are limited to " + std::to_string(maxControlConnections) +
                     " at once, and each is busy",
            steering_.eventsWritten());
        error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // What the client sends meanwhile is read and dropped for a moment, so that its
        // request does not turn the close into a reset that loses the answer; a few at a
        // time, the rest closed at once.
        if (refusing_ < maxControlConnections) linger(std::move(socket));
        return;
    }
    auto connection = std::make_shared<ControlConnection>(shared_from_this(), std::move(socket));
    connections_.insert(connection.get());
    connection->start();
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
        self->admit(std::move(socket));
        self->acceptNext();
    });
}

} // namespace localclient
