#include "localclient/server.hpp"

#include "localclient/codec.hpp"
#include "localclient/message_buffer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <iterator>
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

namespace {

constexpr std::size_t surbLength = 32;
// Unused SURBs a connection may hold; beyond this the oldest are forgotten.
constexpr std::size_t maxSurbsPerConnection = 65536;

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string describeBytes(std::string_view bytes) {
    std::string out = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) out += " (" + hexPrefix(bytes) + ")";
    return out;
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
};

} // namespace

struct Server::State {
    State(net::io_context& io, Options opts, std::ostream& out)
        : ioc(io), options(std::move(opts)), log(out), acceptor(io) {}

    net::io_context& ioc;
    Options options;
    std::string address;
    std::ostream& log;
    tcp::acceptor acceptor;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, std::uint64_t> surbs; // token -> connection holding it
    bool stopped = false;

    void logLine(std::uint64_t id, std::string_view text) {
        std::ostringstream line;
        line << "[conn " << id << "] " << text << '\n';
        log << line.str() << std::flush;
    }
};

namespace {

using State = Server::State;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<State> state, tcp::socket socket, std::uint64_t id)
        : state_(std::move(state)), ws_(std::move(socket)), id_(id) {}

    void start() {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::server, "localclient");
        }));
        ws_.read_message_max(static_cast<std::size_t>(state_->options.maxMessage));
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.async_accept([self = shared_from_this()](error_code ec) {
            if (ec) return self->end("handshake failed: " + ec.message());
            self->readNext();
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

    void end(std::string const& reason) {
        if (ended_) return;
        ended_ = true;
        state_->logLine(id_, "closed: " + reason);
        state_->sessions.erase(id_);
        for (auto const& token : surbs_) {
            auto it = state_->surbs.find(token);
            if (it != state_->surbs.end() && it->second == id_) state_->surbs.erase(it);
        }
        surbs_.clear();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        dropQueue();
    }

private:
    void readNext() {
        if (ended_) return;
        buffer_ = MessageBuffer(static_cast<std::size_t>(state_->options.maxMessage));
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec == websocket::error::closed) return self->end("by the client (close frame)");
            if (ec == net::error::eof) return self->end("by the client");
            if (ec) return self->end(ec.message());
            self->handle(std::make_shared<MessageBuffer>(std::move(self->buffer_)));
        });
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
        item.trace = "-> received message: " + (surb ? "surb " + describeBytes(*surb) : "no surb") +
                     ", message " + describeBytes(r.message);
        item.body = r.message;
        item.bodyOwner = std::move(request);
        deliverLater(id_, std::move(item));
    }

    void handleReply(ReplyRequest const& r, std::shared_ptr<MessageBuffer const> request) {
        trace("<- reply request: surb " + describeBytes(r.replySurb) + ", message " +
              describeBytes(r.message));
        auto it = state_->surbs.find(std::string(r.replySurb));
        if (it == state_->surbs.end()) return respondError(unknownSurbText);
        auto const holder = it->second;
        state_->surbs.erase(it); // a SURB is good for one reply
        Outgoing item;
        item.head = encodeReceivedHead(std::nullopt, r.message.size());
        item.trace = "-> received message: no surb, message " + describeBytes(r.message) +
                     ", reply from conn " + std::to_string(id_);
        item.body = r.message;
        item.bodyOwner = std::move(request);
        deliverLater(holder, std::move(item));
    }

    std::string issueSurb() {
        auto token = randomBytes(surbLength);
        state_->surbs[token] = id_;
        surbs_.push_back(token);
        if (surbs_.size() > maxSurbsPerConnection) {
            auto it = state_->surbs.find(surbs_.front());
            if (it != state_->surbs.end() && it->second == id_) state_->surbs.erase(it);
            surbs_.pop_front();
        }
        return token;
    }

    // Delivers a received message to connection target after the configured delay. This
    // connection reads its next request only once the message is written or dropped, so a
    // client can't pile up messages faster than they are taken away.
    void deliverLater(std::uint64_t target, Outgoing item) {
        item.done = [self = shared_from_this()] { self->readNext(); };
        auto state = state_;
        auto send = [state, target](Outgoing&& out) {
            auto it = state->sessions.find(target);
            auto session = it == state->sessions.end() ? nullptr : it->second.lock();
            if (!session) {
                if (state->options.trace)
                    state->logLine(target, "message dropped: connection is gone");
                out.done();
                return;
            }
            session->deliver(std::move(out));
        };
        if (state_->options.delay.count() == 0) return send(std::move(item));
        auto timer = std::make_shared<net::steady_timer>(state_->ioc, state_->options.delay);
        auto pending = std::make_shared<Outgoing>(std::move(item));
        timer->async_wait([timer, pending, send](error_code) { send(std::move(*pending)); });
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
        auto const& item = queue_.front();
        if (!item.trace.empty()) trace(item.trace);
        std::array<net::const_buffer, 2> const buffers{
            net::buffer(item.head), net::buffer(item.body.data(), item.body.size())};
        ws_.async_write(buffers, [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            auto finished = std::move(self->queue_.front());
            self->queue_.pop_front();
            finished.bodyOwner.reset(); // release the request buffer before anything else
            if (ec) self->end("write failed: " + ec.message());
            if (finished.done) finished.done();
            self->writeNext();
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
    websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t id_;
    MessageBuffer buffer_{0};
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool ended_ = false;
    std::deque<std::string> surbs_; // SURBs issued to this connection, oldest first
};

void acceptNext(std::shared_ptr<State> const& state) {
    state->acceptor.async_accept([state](error_code ec, tcp::socket socket) {
        if (state->stopped || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or similar: try again shortly instead of spinning.
            state->log << "localclient: accept failed: " << ec.message() << '\n' << std::flush;
            auto timer =
                std::make_shared<net::steady_timer>(state->ioc, std::chrono::milliseconds(100));
            timer->async_wait([state, timer](error_code) {
                if (!state->stopped) acceptNext(state);
            });
            return;
        }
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
        state->logLine(id, "open from " + from.str());
        session->start();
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

Server::Server(net::io_context& ioc, Options options, std::ostream& log)
    : state_(std::make_shared<State>(ioc, std::move(options), log)) {
    auto& s = *state_;
    if (s.options.address && s.options.address->size() != addressLength)
        throw std::runtime_error("the address must be " + std::to_string(addressLength) + " bytes");
    s.address = s.options.address ? *s.options.address : randomBytes(addressLength);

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
            (ec == net::error::address_in_use ? " (is another local client running?)" : ""));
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

void Server::stop() {
    auto& s = *state_;
    if (s.stopped) return;
    s.stopped = true;
    error_code ignored;
    s.acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> live;
    for (auto& [id, weak] : s.sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    for (auto& session : live)
        session->end("server stopping");
}

std::string websocketUrl(tcp::endpoint const& endpoint) {
    auto const address = endpoint.address();
    auto const host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "ws://" + host + ":" + std::to_string(endpoint.port());
}

} // namespace localclient
