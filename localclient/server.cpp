#include "localclient/server.hpp"

#include "localclient/budget.hpp"
#include "localclient/codec.hpp"
#include "localclient/drain.hpp"
#include "localclient/log_limiter.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/read_ahead_socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace localclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t surbLength = 32;
// What one SURB held for a connection counts against the memory budget: its bytes and its
// share of the two tables that know it.
constexpr std::uint64_t surbCharge = 128;
// What a message waiting to be written counts besides its bytes: its place in the queue.
constexpr std::uint64_t queuedMessageCharge = 256;
// Bytes asked of the WebSocket layer per read. It hands over at most one frame per read, so
// this only bounds how far a read may run past the limits checked between reads.
constexpr std::size_t readChunk = 1 << 20;
// A connection refused at the cap is kept this long (at most), reading and discarding, so
// that its request does not turn our close into a reset that hides the answer.
constexpr auto refusalLinger = std::chrono::seconds(1);
constexpr std::size_t maxLingeringRefusals = 16;
// After an accept failure other than running out of descriptors.
constexpr auto acceptRetry = std::chrono::milliseconds(100);

using SurbKey = std::array<char, surbLength>;
struct SurbHash {
    // SURBs are random bytes of our own making: their first bytes are a fine hash.
    std::size_t operator()(SurbKey const& key) const noexcept {
        std::size_t h;
        std::memcpy(&h, key.data(), sizeof h);
        return h;
    }
};

SurbKey toKey(std::string_view bytes) {
    SurbKey key;
    std::memcpy(key.data(), bytes.data(), surbLength);
    return key;
}

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string describeBytes(std::string_view bytes) {
    std::string out = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) out += " (" + hexPrefix(bytes) + ")";
    return out;
}

std::string seconds(std::chrono::seconds s) {
    return std::to_string(s.count()) + " s";
}

class Session;

// One message waiting to be written: a head of its own and a body that is a view into a
// request buffer, so that a large message goes out without being copied.
struct Outgoing {
    std::string head;
    std::shared_ptr<MessageBuffer const> bodyOwner;
    std::string_view body;
    std::string trace;          // logged when the write starts (with --trace)
    std::function<void()> done; // called once, when written or dropped
    Charge charge;              // what it costs besides the request buffer
};

} // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(net::io_context& io, Options opts, std::ostream& out)
        : ioc(io), options(std::move(opts)), log(out), acceptor(io), summaryTimer(io) {
        budget.limit = options.maxMemory;
    }
    ~State() {
        if (spare >= 0) ::close(spare);
    }

    net::io_context& ioc;
    Options options;
    std::string address;
    std::ostream& log;
    tcp::acceptor acceptor;
    Budget budget;
    std::uint64_t maxConnections = 0;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::unordered_map<SurbKey, std::uint64_t, SurbHash> surbs; // SURB -> connection holding it
    bool stopped = false;
    int spare = -1; // kept open so that a connection can be refused when descriptors run out
    std::size_t lingering = 0; // refused connections still being drained
    std::uint64_t closing = 0; // connections in their closing handshake, out of `sessions`
    std::string refusing;      // why new connections are being refused, while they are
    std::uint64_t refused = 0; // connections refused in this episode

    // Connections' open and closed lines, at most LogLimiter's rate; the timer brings out the
    // summary of what it held back when the second ends.
    LogLimiter connectionLines;
    net::steady_timer summaryTimer;
    Clock::time_point summaryAt{}; // when that timer is due

    void logLine(std::string_view text) {
        logDueSummary();
        log << text << '\n' << std::flush;
    }
    void logLine(std::uint64_t id, std::string_view text) {
        logDueSummary();
        log << "[conn " << id << "] " << text << '\n' << std::flush;
    }

    // A connection's open or closed line, within the rate limit; what it holds back is summed
    // up in one line when its second ends (or at the next line after that, or on stop).
    void logConnectionLine(std::uint64_t id, LogLimiter::Line kind, std::string_view text) {
        auto const now = Clock::now();
        logDueSummary();
        if (connectionLines.admit(now, id, kind)) return logLine(id, text);
        auto const due = connectionLines.summaryDue();
        if (!due || *due == summaryAt) return;
        summaryAt = *due;
        summaryTimer.expires_at(*due); // cancels a wait for an earlier second's summary
        summaryTimer.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->logDueSummary();
        });
    }
    void logDueSummary() {
        if (!connectionLines.summaryDue()) return; // nothing held back: no clock to read
        if (auto line = connectionLines.summary(Clock::now())) log << *line << '\n' << std::flush;
    }
    void logHeldBackOnStop() {
        summaryTimer.cancel();
        if (auto line = connectionLines.finish()) log << *line << '\n' << std::flush;
    }

    // Refusals are logged per episode: when they start and when they end, with a count.
    void noteRefusal(std::string const& reason) {
        if (refusing != reason) {
            endRefusals();
            logLine("localclient: refusing new connections: " + reason);
            refusing = reason;
        }
        ++refused;
    }
    void endRefusals() {
        if (refusing.empty()) return;
        logLine("localclient: accepting new connections again (" + std::to_string(refused) +
                " refused)");
        refusing.clear();
        refused = 0;
    }
};

namespace {

using State = Server::State;

// The connection with this number, while it is open.
std::shared_ptr<Session> findSession(State const& state, std::uint64_t id) {
    auto it = state.sessions.find(id);
    return it == state.sessions.end() ? nullptr : it->second.lock();
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<State> state, tcp::socket socket, std::uint64_t id)
        : state_(std::move(state)), ws_(std::move(socket)), id_(id), writeTimer_(state_->ioc),
          readTimer_(state_->ioc), surbCharge_(&state_->budget) {}

    void start() {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state_->options.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::server, "localclient");
        }));
        // Message limits are checked here, between reads, so that passing one always ends
        // in a close frame the client can read.
        ws_.read_message_max(std::numeric_limits<std::size_t>::max());
        ws_.next_layer().setTeardownLimit(state_->options.handshakeTimeout);
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.async_accept([self = shared_from_this()](error_code ec) {
            self->guarded([&] {
                if (ec)
                    return self->endWith("closed before the handshake: " +
                                         self->handshakeFailure(ec));
                self->readNext();
            });
        });
    }

    // Queues a message for this connection.
    void deliver(Outgoing item) {
        if (ended_) {
            if (item.done) item.done();
            return;
        }
        queue_.push_back(std::move(item));
        writeNext();
    }

    // Ends the connection at once: logs why, forgets what it holds, closes the socket.
    void end(std::string const& reason) { endWith("closed: " + reason); }

    // The same with a log line of its own.
    void endWith(std::string const& line) {
        if (ended_) return;
        detach(line);
        closeSocket();
    }

private:
    // Runs a step of this connection; whatever it throws ends this connection alone.
    template <class Step> void guarded(Step&& step) noexcept {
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

    void closeSocket() {
        writeTimer_.cancel();
        readTimer_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        if (closing_) {
            closing_ = false;
            --state_->closing;
            if (!state_->stopped) state_->endRefusals(); // its descriptor is free at last
        }
    }

    // Logs the end, lets go of everything the connection holds and takes it out of the
    // server's tables, so that nothing more is delivered to it.
    void detach(std::string const& line) {
        ended_ = true;
        state_->logConnectionLine(id_, LogLimiter::Line::closed, line);
        state_->sessions.erase(id_);
        for (auto const& key : surbs_)
            unlistSurb(key);
        surbs_.clear();
        surbCharge_.set(0);
        buffer_ = MessageBuffer();
        readTimer_.cancel();
        dropQueue();
        if (!state_->stopped) state_->endRefusals(); // a connection and a descriptor are free
    }

    // Ends the connection with a close frame carrying code and reason, after which the
    // client's remaining bytes are read and dropped until its close frame arrives.
    void closeWith(websocket::close_code code, std::string const& reason) {
        if (ended_) return;
        detach("closed: " + reason + "; sent close " + std::to_string(static_cast<int>(code)));
        closing_ = true; // still holds a descriptor: counted against the cap until it goes
        ++state_->closing;
        // A write under way (a message queued by another connection) goes first; the write
        // timeout still watches it.
        ws_.async_close(websocket::close_reason(code, reason),
                        [self = shared_from_this()](error_code) { self->closeSocket(); });
    }

    std::string handshakeFailure(error_code ec) const {
        if (ec == net::error::eof || ec == beast::http::error::end_of_stream ||
            ec == beast::http::error::partial_message || ec == websocket::error::closed)
            return "by the client";
        if (ec == net::error::connection_reset) return "connection reset by the client";
        if (ec == beast::error::timeout)
            return "not finished within " + seconds(state_->options.handshakeTimeout) +
                   " (--handshake-timeout)";
        return "not a WebSocket opening (" + ec.message() + ")";
    }

    void readNext() {
        if (ended_) return;
        buffer_ = MessageBuffer(&state_->budget);
        readMore();
    }

    void readMore() {
        // One byte past the limit is enough to know that a message passes it.
        std::uint64_t const room = state_->options.maxMessage + 1 - buffer_.size();
        auto const limit = static_cast<std::size_t>(std::min<std::uint64_t>(room, readChunk));
        ws_.async_read_some(buffer_, limit,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                self->guarded([&] { self->onRead(ec); });
                            });
    }

    void onRead(error_code ec) {
        if (ended_) return;
        if (ec) return end(readFailure(ec));
        auto const& options = state_->options;
        // The frame under way announces how much of it is still to come.
        std::uint64_t const announced =
            ws_.is_message_done() ? buffer_.size() : buffer_.size() + ws_.read_size_hint(1);
        if (announced > options.maxMessage)
            return closeWith(websocket::close_code::too_big,
                             "message over --max-message (" + std::to_string(options.maxMessage) +
                                 " bytes)");
        if (state_->budget.exceeded())
            return closeWith(websocket::close_code::try_again_later,
                             "out of memory budget (--max-memory " +
                                 std::to_string(options.maxMemory) + " bytes)");
        if (!ws_.is_message_done()) {
            watchRead();
            return readMore();
        }
        readTimer_.cancel();
        readWatched_ = false;
        handle(std::make_shared<MessageBuffer>(std::move(buffer_)));
    }

    // Ends the connection when the message under way gets no byte for --read-timeout: a peer
    // that stops in the middle of a message costs what it holds only that long.
    void watchRead() {
        lastRead_ = Clock::now();
        if (readWatched_) return;
        readWatched_ = true;
        armReadTimer();
    }

    void armReadTimer() {
        readTimer_.expires_at(lastRead_ + state_->options.readTimeout);
        readTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->ended_ || !self->readWatched_) return;
            self->guarded([&] {
                auto const timeout = self->state_->options.readTimeout;
                if (Clock::now() - self->lastRead_ < timeout) return self->armReadTimer();
                self->end("no byte of the message under way for " + seconds(timeout) +
                          " (--read-timeout; " + std::to_string(self->buffer_.size()) +
                          " bytes of it had arrived)");
            });
        });
    }

    std::string readFailure(error_code ec) const {
        bool const midMessage = !ws_.is_message_done() || buffer_.size() > 0;
        std::string const arrived =
            " mid-message (" + std::to_string(buffer_.size()) + " bytes of it had arrived)";
        // A client that sent its close frame has closed, whether or not it then also closed
        // its side of the connection within the time allowed.
        bool const closeFrameArrived = ws_.reason().code != websocket::close_code::none;
        if (ec == websocket::error::closed || (ec == beast::error::timeout && closeFrameArrived))
            return "by the client (close " + std::to_string(ws_.reason().code) + ")";
        if (ec == net::error::eof) return "by the client" + (midMessage ? arrived : "");
        if (ec == net::error::connection_reset)
            return "connection reset by the client" + (midMessage ? arrived : "");
        if (ec == beast::error::timeout)
            return "the closing handshake was not finished within " +
                   seconds(state_->options.handshakeTimeout) + " (--handshake-timeout)";
        if (buffer_.allocationFailed())
            return "internal failure: out of memory for a message of more than " +
                   std::to_string(buffer_.size()) + " bytes";
        if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
            return "protocol error: " + ec.message();
        return ec.message();
    }

    void handle(std::shared_ptr<MessageBuffer const> request) {
        std::string_view const raw = request->view();
        std::visit(Overloaded{
                       [&](DecodeError const& e) {
                           trace("<- malformed request: " + describeBytes(raw));
                           respondError(e.text);
                       },
                       [&](SelfAddressRequest) {
                           trace("<- self-address request");
                           respond(encodeSelfAddressResponse(state_->address),
                                   "-> self-address response: address " +
                                       describeBytes(state_->address));
                       },
                       [&](SendRequest const& r) { handleSend(r, std::move(request)); },
                       [&](ReplyRequest const& r) { handleReply(r, std::move(request)); },
                   },
                   decodeRequest(raw));
    }

    void handleSend(SendRequest const& r, std::shared_ptr<MessageBuffer const> request) {
        bool const own = r.recipient == state_->address;
        trace(std::string("<- send request: recipient=") +
              (own ? "own" : "other (" + hexPrefix(r.recipient) + ")") + ", surb=" +
              (r.withReplySurb ? "yes" : "no") + ", message " + describeBytes(r.message));
        if (!own) return respondError(unknownRecipientText);
        std::optional<std::string> surb;
        if (r.withReplySurb) surb = issueSurb();
        Outgoing item;
        item.head = encodeReceivedHead(surb, r.message.size());
        if (state_->options.trace)
            item.trace =
                "-> received message: " + (surb ? "surb " + describeBytes(*surb) : "no surb") +
                ", message " + describeBytes(r.message);
        item.body = r.message;
        item.bodyOwner = std::move(request);
        deliverLater(id_, std::move(item));
    }

    void handleReply(ReplyRequest const& r, std::shared_ptr<MessageBuffer const> request) {
        trace("<- reply request: surb " + describeBytes(r.replySurb) + ", message " +
              describeBytes(r.message));
        // A SURB of another length was never ours: it is looked up without being copied.
        if (r.replySurb.size() != surbLength) return respondError(unknownSurbText);
        auto it = state_->surbs.find(toKey(r.replySurb));
        if (it == state_->surbs.end()) return respondError(unknownSurbText);
        auto const holder = it->second;
        state_->surbs.erase(it); // a SURB is good for one reply
        if (auto session = findSession(*state_, holder)) session->forgetSurb(toKey(r.replySurb));
        Outgoing item;
        item.head = encodeReceivedHead(std::nullopt, r.message.size());
        if (state_->options.trace)
            item.trace = "-> received message: no surb, message " + describeBytes(r.message) +
                         ", reply from conn " + std::to_string(id_);
        item.body = r.message;
        item.bodyOwner = std::move(request);
        deliverLater(holder, std::move(item));
    }

    std::string issueSurb() {
        auto token = randomBytes(surbLength);
        auto const key = toKey(token);
        state_->surbs[key] = id_;
        surbs_.push_back(key);
        if (surbs_.size() > state_->options.maxSurbs) {
            unlistSurb(surbs_.front());
            surbs_.pop_front();
        }
        surbCharge_.set(surbs_.size() * surbCharge);
        return token;
    }

    // Takes one of this connection's SURBs out of the server's table.
    void unlistSurb(SurbKey const& key) {
        auto it = state_->surbs.find(key);
        if (it != state_->surbs.end() && it->second == id_) state_->surbs.erase(it);
    }

    void forgetSurb(SurbKey const& key) {
        auto it = std::find(surbs_.begin(), surbs_.end(), key);
        if (it != surbs_.end()) surbs_.erase(it);
        surbCharge_.set(surbs_.size() * surbCharge);
    }

    // Delivers a received message to connection target after the configured delay. A message
    // for this connection itself is written before its next request is read, so a client
    // can't pile up messages faster than it takes them away; a message for another
    // connection waits in that connection's queue (within the memory budget), and this one
    // goes on at once, whether or not the other is reading.
    void deliverLater(std::uint64_t target, Outgoing item) {
        bool const toSelf = target == id_;
        item.charge = Charge(&state_->budget);
        item.charge.set(queuedMessageCharge + item.head.size());
        if (toSelf) item.done = [self = shared_from_this()] { self->readNext(); };
        auto state = state_;
        auto send = [state, target](Outgoing&& out) {
            auto session = findSession(*state, target);
            if (!session) {
                if (state->options.trace)
                    state->logLine(target, "message dropped: connection is gone");
                if (out.done) out.done();
                return;
            }
            session->deliver(std::move(out));
        };
        if (state_->options.delay.count() == 0) {
            send(std::move(item));
        } else {
            auto timer = std::make_shared<net::steady_timer>(state_->ioc, state_->options.delay);
            auto pending = std::make_shared<Outgoing>(std::move(item));
            timer->async_wait([timer, pending, send](error_code) { send(std::move(*pending)); });
        }
        if (!toSelf) readNext();
    }

    void respond(std::string message, std::string traceLine) {
        Outgoing item;
        item.head = std::move(message);
        item.trace = std::move(traceLine);
        item.done = [self = shared_from_this()] { self->readNext(); };
        deliver(std::move(item));
    }

    void respondError(std::string_view text) {
        respond(encodeErrorResponse(text), "-> error response: \"" + std::string(text) + "\"");
    }

    void writeNext() {
        if (writing_ || queue_.empty()) return;
        if (ended_) return dropQueue();
        writing_ = true;
        writeStarted_ = Clock::now();
        auto const& item = queue_.front();
        if (!item.trace.empty()) trace(item.trace);
        std::array<net::const_buffer, 2> const buffers{
            net::buffer(item.head), net::buffer(item.body.data(), item.body.size())};
        ws_.async_write(buffers, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->onWritten(ec); });
        });
        watchWrite();
    }

    void onWritten(error_code ec) {
        writing_ = false;
        writeTimer_.cancel();
        auto finished = std::move(queue_.front());
        queue_.pop_front();
        finished.bodyOwner.reset(); // release the request buffer before anything else
        if (ec && !ended_) end("write failed: " + ec.message());
        if (finished.done) finished.done();
        writeNext();
    }

    // Ends the connection when the write under way makes no progress for --write-timeout: a
    // peer that stops reading costs its own connection, nobody else's.
    void watchWrite() {
        auto const last = std::max(writeStarted_, ws_.next_layer().lastWriteProgress());
        writeTimer_.expires_at(last + state_->options.writeTimeout);
        writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->writing_) return;
            self->guarded([&] {
                auto const timeout = self->state_->options.writeTimeout;
                auto const last =
                    std::max(self->writeStarted_, self->ws_.next_layer().lastWriteProgress());
                if (Clock::now() - last < timeout) return self->watchWrite();
                if (self->ended_) return self->closeSocket(); // closing, and stuck behind it
                self->end("writes made no progress for " + seconds(timeout) + " (--write-timeout)");
            });
        });
    }

    // Drops what waits to be written, and lets the senders of those messages go on. A message
    // being written stays until its write completes (the write refers to it), but its sender
    // is let go now: the callbacks may hold this session, which must not keep itself alive.
    void dropQueue() {
        std::deque<Outgoing> dropped;
        if (writing_) {
            dropped.push_back(Outgoing{});
            std::swap(dropped.back().done, queue_.front().done);
            std::move(std::next(queue_.begin()), queue_.end(), std::back_inserter(dropped));
            queue_.erase(std::next(queue_.begin()), queue_.end());
        } else {
            dropped = std::move(queue_);
            queue_.clear();
        }
        for (auto& item : dropped) {
            item.bodyOwner.reset();
            if (item.done) item.done();
        }
    }

    void trace(std::string const& text) {
        if (state_->options.trace) state_->logLine(id_, text);
    }

    std::shared_ptr<State> state_;
    websocket::stream<ReadAheadSocket> ws_;
    std::uint64_t id_;
    MessageBuffer buffer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool ended_ = false;
    Clock::time_point writeStarted_{};
    net::steady_timer writeTimer_;
    Clock::time_point lastRead_{};
    net::steady_timer readTimer_;
    bool readWatched_ = false;
    bool closing_ = false;      // counted in state_->closing until the socket is closed
    std::deque<SurbKey> surbs_; // SURBs issued to this connection and unused, oldest first
    Charge surbCharge_;
};

// The answer to a connection that cannot be served: an HTTP error before the upgrade, so a
// WebSocket client fails at once with a readable status instead of waiting.
std::string refusalAnswer(std::string const& reason) {
    std::string const body = "localclient: refusing new connections: " + reason + "\n";
    return "HTTP/1.1 503 Service Unavailable\r\nServer: localclient\r\n"
           "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the refusal without waiting (a fresh socket's buffer takes it whole), reads and drops
// what the client already sent, and stops sending.
void sendRefusal(int fd, std::string const& answer) {
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd, SHUT_WR);
}

void refuse(std::shared_ptr<State> const& state, tcp::socket socket, std::string const& reason) {
    state->noteRefusal(reason);
    sendRefusal(socket.native_handle(), refusalAnswer(reason));
    if (state->lingering >= maxLingeringRefusals) return; // closed now
    // Kept a moment and read until the client closes, so that a request still on its way
    // cannot turn the close into a reset that hides the answer.
    ++state->lingering;
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    drainAndClose(*held, refusalLinger, [state, held](error_code) { --state->lingering; });
}

// Out of descriptors: the spare one makes room to take the waiting connection, refuse it at
// once and put the spare back, so the listening socket never stays ready with nobody served.
// False when no connection was waiting.
bool refuseWithSpare(std::shared_ptr<State> const& state) {
    std::string const reason = "out of file descriptors";
    if (state->spare >= 0) {
        ::close(state->spare);
        state->spare = -1;
    }
    int const fd =
        ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        state->noteRefusal(reason);
        sendRefusal(fd, refusalAnswer(reason));
        ::close(fd);
    }
    state->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

bool outOfDescriptors(error_code ec) {
    return ec == net::error::no_descriptors ||
           ec == error_code(ENFILE, boost::system::system_category());
}

void acceptNext(std::shared_ptr<State> const& state);

void retryAcceptLater(std::shared_ptr<State> const& state) {
    auto timer = std::make_shared<net::steady_timer>(state->ioc, acceptRetry);
    timer->async_wait([state, timer](error_code) {
        if (!state->stopped) acceptNext(state);
    });
}

void acceptNext(std::shared_ptr<State> const& state) {
    state->acceptor.async_accept([state](error_code ec, tcp::socket socket) {
        if (state->stopped || ec == net::error::operation_aborted) return;
        if (outOfDescriptors(ec)) {
            // The system says so before it looks for a waiting connection: refuse one if there
            // is one, else wait until one arrives.
            if (refuseWithSpare(state)) return acceptNext(state);
            if (state->spare >= 0) {
                state->acceptor.async_wait(tcp::acceptor::wait_read, [state](error_code waitEc) {
                    if (!state->stopped && waitEc != net::error::operation_aborted)
                        acceptNext(state);
                });
                return;
            }
            return retryAcceptLater(state);
        }
        if (ec) {
            state->logLine("localclient: accept failed: " + ec.message());
            return retryAcceptLater(state);
        }
        try {
            if (state->sessions.size() + state->closing >= state->maxConnections) {
                refuse(state, std::move(socket),
                       "at the connection cap (--max-connections " +
                           std::to_string(state->maxConnections) + ")");
                return acceptNext(state);
            }
            state->endRefusals();
            auto const id = state->nextId++;
            // Responses are whole messages written at once: never hold them back (Nagle).
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            error_code peerEc;
            auto const peer = socket.remote_endpoint(peerEc);
            std::ostringstream from;
            if (!peerEc)
                from << peer;
            else
                from << "unknown peer";
            auto session = std::make_shared<Session>(state, std::move(socket), id);
            state->sessions[id] = session;
            state->logConnectionLine(id, LogLimiter::Line::open, "open from " + from.str());
            session->start();
        } catch (std::exception const& e) {
            state->logLine(std::string("localclient: a new connection failed: ") + e.what());
        }
        acceptNext(state);
    });
}

} // namespace

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        auto const n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t defaultMaxConnections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::uint64_t{1} << 20;
    auto const descriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    return descriptors > reservedDescriptors ? descriptors - reservedDescriptors : 1;
}

Server::Server(net::io_context& ioc, Options options, std::ostream& log)
    : state_(std::make_shared<State>(ioc, std::move(options), log)) {
    auto& s = *state_;
    if (s.options.address && s.options.address->size() != addressLength)
        throw std::runtime_error("the address must be " + std::to_string(addressLength) + " bytes");
    s.address = s.options.address ? *s.options.address : randomBytes(addressLength);
    s.maxConnections =
        s.options.maxConnections != 0 ? s.options.maxConnections : defaultMaxConnections();
    s.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    auto const where = s.options.host + ":" + std::to_string(s.options.port);
    error_code ec;
    tcp::resolver resolver(ioc);
    auto const results = resolver.resolve(s.options.host, std::to_string(s.options.port),
                                          tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve " + s.options.host + ": " +
                                 (ec ? ec.message() : "no address"));
    tcp::endpoint const endpoint = *results.begin();
    auto fail = [&](char const* what) {
        throw std::runtime_error(
            std::string("cannot listen on ") + where + ": " + what + ": " + ec.message() +
            (ec == net::error::address_in_use ? " (another program is using that port)" : ""));
    };
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) fail("open");
    s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) fail("set option");
    s.acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    acceptNext(state_);
}

Server::~Server() = default;

tcp::endpoint Server::endpoint() const {
    return state_->acceptor.local_endpoint();
}

std::string const& Server::address() const {
    return state_->address;
}

std::size_t Server::connectionCount() const {
    return state_->sessions.size();
}

std::uint64_t Server::maxConnections() const {
    return state_->maxConnections;
}

std::uint64_t Server::bytesHeld() const {
    return state_->budget.held;
}

void Server::stop() {
    auto& s = *state_;
    if (s.stopped) return;
    s.stopped = true;
    error_code ignored;
    s.acceptor.close(ignored);
    if (!s.refusing.empty())
        s.logLine("localclient: " + std::to_string(s.refused) +
                  " connections refused while stopping (" + s.refusing + ")");
    std::vector<std::shared_ptr<Session>> live;
    for (auto& [id, weak] : s.sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    for (auto& session : live)
        session->end("server stopping");
    s.logHeldBackOnStop();
}

std::string websocketUrl(tcp::endpoint const& endpoint) {
    auto const address = endpoint.address();
    auto const host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "ws://" + host + ":" + std::to_string(endpoint.port());
}

} // namespace localclient
