#include "localclient/session.hpp"

#include "localclient/connection_name.hpp"
#include "localclient/events.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>
#include <variant>

namespace localclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Bytes asked of the WebSocket layer per read at most. It hands over at most one frame per
// read, so this only bounds how far a read may run past the budget checked between reads.
constexpr std::size_t readChunk = 1 << 20;

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string seconds(std::chrono::seconds s) {
    return std::to_string(s.count()) + " s";
}

// What moved while a pace came out slow: "12 bytes in the last 30 s".
std::string movedIn(std::uint64_t bytes, Pace::Clock::duration length) {
    return std::to_string(bytes) + " bytes in the last " +
           seconds(std::chrono::duration_cast<std::chrono::seconds>(length));
}

// What a message waiting to be written counts against the backpressure bound: what it costs,
// its body included.
std::uint64_t queuedBytes(Outgoing const& item) noexcept {
    return outgoingCost(item) + item.body.size();
}

} // namespace

// The opening request while it arrives and while it is answered.
struct Session::Opening {
    beast::flat_buffer buffer{openingHeaderLimit + 4096};
    http::request_parser<http::empty_body> parser;
    http::request<http::empty_body> request;
    std::size_t headBytes = 0; // the request head as read: line, header lines, empty line

    // The parser's own limit leaves out part of the head: the head's size is checked once read.
    Opening() { parser.header_limit(openingHeaderLimit + 1024); }
};

Session::Session(std::shared_ptr<Host> host, std::shared_ptr<Network> network, tcp::socket socket,
                 std::size_t endpoint, ConnectionSlot slot)
    : host_(std::move(host)), network_(std::move(network)), options_(host_->options),
      ws_(std::move(socket)), endpoint_(endpoint), slot_(std::move(slot)),
      handshakeTimer_(ws_.get_executor()), readTimer_(ws_.get_executor()) {}

Session::~Session() = default;

void Session::start() {
    id_ = network_->enter(std::weak_ptr<Recipient>(shared_from_this()), endpoint_);
    error_code peerEc;
    auto const peer = beast::get_lowest_layer(ws_).remote_endpoint(peerEc);
    std::optional<std::string> peerText;
    if (!peerEc) {
        std::ostringstream text;
        text << peer;
        peerText = text.str();
    }
    host_->log.opened(id_, endpoint_ + 1, network_->endpointCount() > 1, peerText);

    // Responses are whole messages written at once: never hold them back (Nagle).
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    // Every time limit is this connection's own.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    if (auto const& faults = network_->endpointFaults(endpoint_); !faults.empty())
        setFaults(faults);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
        res.set(http::field::server, "localclient");
        answered_ = res.result_int();
        if (res.result() != http::status::switching_protocols) return;
        // What a client needs to know the ids of its messages before it sends: its number in
        // the log and the events, and the E.C that its K-th send's id E.C.K starts with.
        idPrefix_ = std::to_string(endpoint_ + 1) + "." +
                    std::to_string(network_->connectionOrdinal(id_, endpoint_));
        res.set(boost::beast::string_view(connectionHeader.data(), connectionHeader.size()),
                std::to_string(id_));
        res.set(boost::beast::string_view(idPrefixHeader.data(), idPrefixHeader.size()), idPrefix_);
        if (!name_.empty()) {
            network_->nameConnection(id_, name_);
            host_->log.named(id_, name_, idPrefix_);
        }
        if (faults_) {
            std::string offered;
            if (opening_)
                for (auto const& field : opening_->request)
                    if (field.name() == http::field::sec_websocket_extensions)
                        offered += (offered.empty() ? "" : ", ") + std::string(field.value());
            faults_->spoilOpening(res, offered);
        }
    }));
    // Message limits are checked by the socket's frame scanner, header by header.
    ws_.read_message_max(std::numeric_limits<std::size_t>::max());
    auto& socket = ws_.next_layer();
    socket.setTeardownLimit(options_.handshakeTimeout);
    socket.watch(this, &host_->budget, Pace(options_.readTimeout, options_.minRate),
                 Uptake(options_.writeTimeout, options_.minRate));
    ws_.binary(true);
    ws_.auto_fragment(false);

    // The whole opening, request and answer, within the handshake timeout.
    handshakeTimer_.expires_after(options_.handshakeTimeout);
    handshakeTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->phase_ == Phase::open || !self->opening_) return;
        self->guarded([&] {
            if (self->detached()) return self->closeSocket(); // its refusal took too long
            self->endWith("closed before the handshake: not finished within " +
                          seconds(self->options_.handshakeTimeout) + " (--handshake-timeout)");
        });
    });
    opening_ = std::make_unique<Opening>();
    // The read-ahead socket may complete a read inside the call that starts it: every
    // handler here is the last thing its step does.
    http::async_read(socket, opening_->buffer, opening_->parser,
                     [self = shared_from_this()](error_code ec, std::size_t bytes) {
                         if (self->opening_) self->opening_->headBytes = bytes;
                         self->guarded([&] { self->onOpening(ec); });
                     });
}

void Session::onOpening(error_code ec) {
    if (phase_ != Phase::opening) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        (!ec && opening_->headBytes > openingHeaderLimit))
        return refuseOpening("request headers over " + std::to_string(openingHeaderLimit) +
                                 " bytes",
                             431, "Request Header Fields Too Large");
    if (auto const gone = goneDuringOpening(ec)) return endWith(*gone);
    if (ec) return refuseOpening(notAnOpening(ec), 400, "Bad Request");
    auto const [origin, noMore] = opening_->parser.get().equal_range(http::field::origin);
    if (origin != noMore) {
        error_code ignored;
        auto const local = beast::get_lowest_layer(ws_).local_endpoint(ignored);
        auto const host = local.address().to_string();
        for (auto it = origin; it != noMore; ++it)
            if (std::string_view const name(it->value().data(), it->value().size());
                !originAllowed(options_, name) && !ownOrigin(name, host, local.port()))
                return refuseOpening(originRefusal(name), 403, "Forbidden");
    }
    auto const& request = opening_->parser.get();
    auto named = connectionName(std::string_view(request.target().data(), request.target().size()));
    if (auto const* refusal = std::get_if<NameRefusal>(&named))
        return refuseOpening(refusal->reason, 400, "Bad Request");
    name_ = std::get<std::optional<std::string>>(named).value_or("");
    // What arrived behind the request is the start of the WebSocket stream.
    ws_.next_layer().putBack(opening_->buffer.data());
    opening_->buffer.clear();
    opening_->request = opening_->parser.release();
    answerOpening();
}

void Session::answerOpening() {
    if (phase_ != Phase::opening) return;
    if (faults_) {
        if (faults_->delayOpening(
                [self = shared_from_this()] { self->guarded([&] { self->answerOpening(); }); }))
            return;
        if (auto refusal = faults_->refuseOpening())
            return refuseOpening(refusal->what, refusal->status, refusal->statusText);
    }
    ws_.async_accept(opening_->request, [self = shared_from_this()](error_code ec) {
        self->guarded([&] { self->onAccepted(ec); });
    });
}

void Session::onAccepted(error_code ec) {
    if (phase_ != Phase::opening) return;
    // A 101 answer that was not written whole has used the connection's C all the same.
    std::string const numbered =
        idPrefix_.empty() ? "" : " (answered 101 with id prefix " + idPrefix_ + ")";
    if (auto const gone = goneDuringOpening(ec)) return endWith(*gone + numbered);
    if (ec && !idPrefix_.empty())
        return endWith("closed before the handshake: " + notAnOpening(ec) + numbered);
    // The library has answered it with an HTTP error.
    if (ec)
        return endWith("closed before the handshake: " + notAnOpening(ec) + "; answered " +
                       std::to_string(answered_));
    phase_ = Phase::open;
    handshakeTimer_.cancel();
    opening_.reset();
    ws_.next_layer().scanFrames(options_.maxMessage);
    network_->join(id_, endpoint_);
    if (faults_ && faults_->pings()) armPing();
    readNext();
}

// The line of a client that went away during the opening; nothing when it did not.
std::optional<std::string> Session::goneDuringOpening(error_code ec) const {
    std::string const before = "closed before the handshake: ";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == websocket::error::closed)
        return before + "by the client";
    if (auto gone = clientGone(ec)) return before + *gone;
    return std::nullopt;
}

std::string Session::notAnOpening(error_code ec) {
    return "not a WebSocket opening (" + ec.message() + ")";
}

// A message that would wait behind others comes out of the rest of the budget, never the
// reserve of small messages: when the rest is taken, this slow reader is what costs it.
bool Session::refusesDelivery() const noexcept {
    return (!writing_.idle() || !queue_.empty()) && host_->budget.restTaken();
}

bool Session::deliver(Outgoing item) {
    if (phase_ != Phase::open) return false;
    if (refusesDelivery()) {
        closeWith(websocket::close_code::try_again_later, outOfMemoryText(options_.maxMemory),
                  outOfMemoryExplained(host_->budget, " with messages waiting"));
        return false;
    }
    if (faults_) {
        if (auto again = faults_->copyOf(item, host_->budget)) {
            queue(std::move(item));
            queue(std::move(*again));
            return true;
        }
    }
    queue(std::move(item));
    return true;
}

// Runs a step of this connection; whatever it throws ends this connection alone.
template <class Step> void Session::guarded(Step&& step) noexcept {
    try {
        step();
    } catch (std::exception const& e) {
        try {
            end(std::string("internal failure: ") + e.what());
            closeSocket();
        } catch (...) {
            error_code ignored;
            beast::get_lowest_layer(ws_).close(ignored);
        }
    }
}

void Session::endWith(std::string const& line) {
    if (detached()) return;
    detach(line);
    closeSocket();
}

void Session::closeSocket() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    handshakeTimer_.cancel();
    readTimer_.cancel();
    if (faults_) faults_->cancelTimers();
    ws_.next_layer().close();
    slot_.release(); // its descriptor is free at last
}

// Logs the end, lets go of everything the connection holds and leaves the network, so that
// nothing more is delivered to it.
void Session::detach(std::string const& line) {
    // What the connection's requests queued goes out first, as it would have (its own
    // answers, with their batch).
    host_->flushes.flush();
    host_->inFlightBell.ring();
    phase_ = Phase::closing;
    // No read touches the message buffer from now on.
    ws_.next_layer().holdReads();
    host_->log.closed(id_, line);
    network_->leave(id_, endpoint_);
    buffer_ = MessageBuffer();
    readTimer_.cancel();
    // The messages being written stay until their write completes (the write refers to them).
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(writing_.messages()), queue_.end());
    queued_ = 0;
    for (auto const& item : queue_)
        queued_ += queuedBytes(item);
}

void Session::cut(std::uint16_t code, std::string const& reason, std::string const& what) {
    if (detached()) return;
    // Before the handshake there is no WebSocket to say it in.
    if (phase_ != Phase::open) return endWith("closed: " + what);
    detach("closed: " + what);
    lastWords_ = closeFrame(code, reason);
    if (!ws_.next_layer().writePending()) sayLastWords();
}

void Session::reset(std::string const& what) {
    if (phase_ == Phase::closed) return;
    if (!detached()) detach("closed: " + what);
    // No lingering: the close sends a reset, not a FIN.
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(net::socket_base::linger(true, 0), ignored);
    closeSocket();
}

std::size_t Session::inFlight() const noexcept {
    if (phase_ != Phase::open) return 0;
    return (ws_.next_layer().frames().underWay() ? 1 : 0) + queue_.size();
}

void Session::closeWith(websocket::close_code code, std::string const& reason,
                        std::string const& what) {
    if (detached()) return;
    detach("closed: " + (what.empty() ? reason : what) + "; sent close " +
           std::to_string(static_cast<int>(code)));
    lastWords_ = closeFrame(static_cast<std::uint16_t>(code), reason);
    if (!ws_.next_layer().writePending()) sayLastWords();
}

void Session::refuseOpening(std::string const& what, int status, std::string const& statusText) {
    if (detached()) return;
    detach("closed before the handshake: " + what + "; answered " + std::to_string(status));
    lastWords_ = httpErrorAnswer(status, statusText, what);
    sayLastWords();
}

// The close frame or HTTP answer, after whatever write was under way (the write timeout still
// watches both); then what the client still sends is read and dropped until it closes.
void Session::sayLastWords() {
    if (phase_ != Phase::closing) return;
    phase_ = Phase::draining;
    net::async_write(ws_.next_layer(), net::buffer(lastWords_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         self->guarded([&] {
                             if (ec || self->phase_ == Phase::closed) return self->closeSocket();
                             self->ws_.next_layer().asyncTeardown(
                                 [self](error_code) { self->closeSocket(); });
                         });
                     });
}

// The reading loop: one request at a time, read as it arrives.
void Session::readNext() {
    if (phase_ != Phase::open) return;
    buffer_ = MessageBuffer(&host_->budget);
    // Bytes of this request that arrived while the last one was answered: its time starts now.
    auto& socket = ws_.next_layer();
    if (socket.frames().underWay()) {
        socket.readPace().start(Clock::now(), socket.frames().dataBytes());
        readStarted();
    }
    readMore();
}

void Session::readMore() {
    // The frame scanner keeps a message within the limit; one byte of room is always asked
    // for (a limit of 0 would mean none), and the buffer grows with what arrives.
    std::uint64_t const room = options_.maxMessage + 1 - buffer_.size();
    auto const limit =
        static_cast<std::size_t>(std::min<std::uint64_t>({room, readChunk, buffer_.growthRoom()}));
    // May complete inside this call, also when the library already holds the frame.
    ws_.async_read_some(buffer_, limit,
                        net::bind_executor(AtOnceExecutor(ws_.get_executor()),
                                           [self = shared_from_this()](error_code ec, std::size_t) {
                                               self->guarded([&] { self->onRead(ec); });
                                           }));
}

void Session::onRead(error_code ec) {
    if (phase_ != Phase::open) return;
    // A stalled write never completes: the read tells how the client went.
    if (ec && writing_.stalled()) return end(readFailure(ec));
    if (writeEnded_) return end(goneWhileWriting(ec, *writeEnded_));
    // The client closed or reset while a message was being written: the write's completion,
    // which may be on its way already, tells whether the client had it all.
    if (!writing_.idle() && clientGone(ec)) {
        readEnded_ = ec;
        return;
    }
    if (ec) return end(readFailure(ec));
    if (host_->budget.exceededFor(buffer_.capacity()))
        return closeWith(websocket::close_code::try_again_later,
                         outOfMemoryText(options_.maxMemory), outOfMemoryExplained(host_->budget));
    if (!ws_.is_message_done()) return readMore();
    handle(std::make_shared<MessageBuffer>(std::move(buffer_)));
}

// A header that broke a rule, held back by the socket: answered here, out of the socket's
// call, after what came before it.
void Session::onRefused() {
    if (detached()) return;
    auto const& frames = ws_.next_layer().frames();
    if (frames.verdict() == FrameScanner::Verdict::overLimit) {
        auto const reason =
            "message over --max-message (" + std::to_string(options_.maxMessage) + " bytes)";
        return closeWith(websocket::close_code::too_big, reason);
    }
    auto const reason = "close code " + std::to_string(frames.closeCode()) + " is undefined";
    closeWith(websocket::close_code::protocol_error, reason, "protocol error: " + reason);
}

void Session::readStarted() {
    if (readWatched_ || phase_ != Phase::open || held_) return;
    readWatched_ = true;
    armReadTimer();
}

void Session::readRefused() {
    net::post(ws_.get_executor(),
              [self = shared_from_this()] { self->guarded([&] { self->onRefused(); }); });
}

// A message under way is closed when no byte of it comes for --read-timeout, or when fewer
// than --min-rate bytes a second come over a window of --read-timeout: a peer that stops or
// trickles in the middle of a message costs what it holds only that long.
void Session::armReadTimer() {
    readTimer_.expires_at(ws_.next_layer().readPace().nextCheck());
    readTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec) return;
        self->guarded([&] { self->onReadTimer(); });
    });
}

void Session::onReadTimer() {
    if (phase_ != Phase::open) return;
    auto& socket = ws_.next_layer();
    auto const& frames = socket.frames();
    // While reads wait for the queue to drain, the client's bytes wait for the server, not
    // the other way round.
    if (held_ || !frames.underWay()) {
        readWatched_ = false;
        return;
    }
    auto& pace = socket.readPace();
    auto const now = Clock::now();
    std::string const arrived =
        std::to_string(frames.inMessage() ? frames.messageBytes() : 0) + " bytes of it had arrived";
    switch (pace.check(now)) {
    case Pace::Verdict::moving:
        return armReadTimer();
    case Pace::Verdict::stalled:
        return end("no byte of the message under way for " + seconds(options_.readTimeout) +
                   " (--read-timeout; " + arrived + ")");
    case Pace::Verdict::slow:
        return end("message under way slower than " + minRate() + " (" +
                   movedIn(pace.windowBytes(), pace.windowLength(now)) + "; " + arrived + ")");
    }
}

std::string Session::underWay() const {
    auto const& frames = ws_.next_layer().frames();
    if (frames.inMessage())
        return " mid-message (" + std::to_string(frames.messageBytes()) +
               " bytes of it had arrived)";
    if (!writing_.idle()) return " while a message was being written to it";
    return "";
}

// How the client went away, with what was under way; nothing when the error says otherwise.
std::optional<std::string> Session::clientGone(error_code ec) const {
    // A broken pipe: the client had closed, then refused what the server wrote.
    if (ec == net::error::eof || ec == net::error::broken_pipe) return "by the client" + underWay();
    if (ec == net::error::connection_reset) return "connection reset by the client" + underWay();
    return std::nullopt;
}

// How the client went while a message was written to it, from what the read and the write met:
// the first to meet a reset takes it, and the other sees the connection's end or a broken pipe.
std::string Session::goneWhileWriting(error_code read, error_code write) const {
    auto const isReset = [](error_code ec) { return ec == net::error::connection_reset; };
    bool const reset = isReset(read) || isReset(write) || isReset(ws_.next_layer().writeError());
    return std::string(reset ? "connection reset by the client" : "by the client") +
           " while a message was being written to it";
}

std::string Session::readFailure(error_code ec) const {
    if (ec == websocket::error::closed) {
        auto const code = ws_.reason().code;
        if (code == websocket::close_code::none)
            return "by the client (close frame without a code)";
        return "by the client (close " + std::to_string(code) + ")";
    }
    if (auto gone = clientGone(ec)) return *gone;
    if (buffer_.allocationFailed())
        return "internal failure: out of memory for a message of more than " +
               std::to_string(buffer_.size()) + " bytes";
    // The library has sent the close frame that these call for.
    if (ec == websocket::error::bad_frame_payload)
        return "invalid UTF-8 in a text message; sent close 1007";
    if (ec == websocket::condition::protocol_violation)
        return "protocol error: " + ec.message() + "; sent close 1002";
    return "read failed: " + ec.message();
}

// A request read whole: decoded here, answered by the network (a response joins the write
// queue; a send or reply is on its way, apart from it); the next request is read at once.
void Session::handle(std::shared_ptr<MessageBuffer const> request) {
    std::string_view const raw = request->view();
    auto answer = std::visit(Overloaded{
                                 [&](DecodeError const& e) -> std::optional<Network::Answer> {
                                     return network_->malformed(id_, raw, e);
                                 },
                                 [&](SelfAddressRequest) -> std::optional<Network::Answer> {
                                     return network_->selfAddress(id_, endpoint_);
                                 },
                                 [&](SendRequest const& r) {
                                     return network_->send(id_, endpoint_, r, std::move(request));
                                 },
                                 [&](ReplyRequest const& r) {
                                     return network_->reply(id_, endpoint_, r, std::move(request));
                                 },
                             },
                             decodeRequest(raw));
    if (answer) {
        Outgoing item;
        item.head = std::move(answer->bytes);
        item.trace = std::move(answer->trace);
        chargeTo(host_->budget, item);
        queue(std::move(item));
    }
    readOn();
}

// The next request, at once, unless what is due to this connection passes the backpressure
// bound: then the reading loop waits for the writing loop (its pongs with it) until the queue is
// back at half the bound, so that a client that does not read is paused once per half a bound
// written, not once per message.
void Session::readOn() {
    if (phase_ != Phase::open || finished_) return;
    auto const bound = backpressureBound(options_);
    if (queued_ > (paused_ ? bound / 2 : bound)) {
        if (!paused_) pause();
        held_ = true;
        return;
    }
    held_ = false;
    if (paused_) resume();
    readNext();
}

// Reads held: from the moment the queue passes the bound (what waits may be deliveries, with
// no request read), until it is back at half of it.
void Session::pause() {
    paused_ = true;
    host_->log.trace(id_, [&] {
        return "reads held: " + std::to_string(queued_) + " bytes wait to be written (--max-queue " +
               std::to_string(backpressureBound(options_)) + ")";
    });
    if (host_->log.events) host_->log.events->paused(id_, queued_);
}

void Session::resume() {
    paused_ = false;
    host_->log.trace(id_, [&] {
        return "reads resumed: " + std::to_string(queued_) + " bytes wait to be written";
    });
    if (host_->log.events) host_->log.events->resumed(id_, queued_);
}

// A write is done: a reading loop that waits goes on, and reads held while none waited are
// resumed once the queue is back at half the bound.
void Session::drained() {
    if (held_) return readOn();
    if (paused_ && queued_ <= backpressureBound(options_) / 2) resume();
}

// The writing loop: responses in the order of their requests, deliveries in the order they
// came due, one message in flight.
void Session::queue(Outgoing&& item) {
    if (phase_ != Phase::open) return;
    queued_ += queuedBytes(item);
    queue_.push_back(std::move(item));
    if (!paused_ && queued_ > backpressureBound(options_)) pause();
    // A full batch goes at once (after the one under way); the rest when the reading loop
    // that queued it pauses.
    if (queued_ >= frameBatchBound && writing_.idle()) return writeNext();
    if (unflushed_) return;
    unflushed_ = true;
    host_->flushes.later(shared_from_this());
}

void Session::flush() {
    unflushed_ = false;
    if (!writing_.idle()) {
        writing_.wantAgain(); // once the batch under way is done
        return;
    }
    guarded([&] { writeNext(); });
}

void Session::readPauses() {
    host_->flushes.flush();
    host_->inFlightBell.ring(); // a reading loop that pauses has handled what it read
}

void Session::writeNext() {
    if (!writing_.idle() || queue_.empty() || phase_ != Phase::open) return;
    // The library is closing the connection: its close frame is the last thing written.
    if (!ws_.is_open()) return;
    if (faults_) return writeFaulty();
    auto& socket = ws_.next_layer();
    // A pong or close frame of the library is under way: the frames follow it.
    if (!socket.framesMayStart()) {
        writeWaits_ = true;
        return;
    }
    auto const messages = batch_.build(queue_.begin(), queue_.end());
    // What did not fit goes on with the next batch at once: it was due to go now.
    writing_.startBatch(messages, messages < queue_.size());
    if (host_->log.tracing) // traces are made only then
        for (std::size_t i = 0; i < messages; ++i)
            if (!queue_[i].trace.empty()) trace(queue_[i].trace);
    socket.asyncWriteFrames(batch_.buffers(),
                            [self = shared_from_this()](error_code ec, std::size_t written) {
                                self->guarded([&] { self->onWritten(ec, written); });
                            });
}

void Session::onWritten(error_code ec, std::size_t written) {
    // The client went while this was written only when the socket did not take all of its
    // frames.
    bool const cut = written < batch_.bytes();
    batch_.clear();
    bool const writeMetEnd = ec && clientGone(ec);
    auto const gone = (readEnded_ && cut) || writeMetEnd
                          ? std::optional(goneWhileWriting(readEnded_.value_or(error_code{}), ec))
                          : std::nullopt;
    auto const messages = writing_.messages();
    bool const again = writing_.again();
    writing_.done();
    auto const sent = queue_.begin() + static_cast<std::ptrdiff_t>(messages);
    std::uint64_t done = 0;
    for (auto it = queue_.begin(); it != sent; ++it)
        done += queuedBytes(*it);
    // Release the request buffers before anything else.
    queue_.erase(queue_.begin(), sent);
    queued_ -= std::min(queued_, done);
    host_->inFlightBell.ring();
    if (phase_ != Phase::open) return;
    // The write met the client's end before the read did: the read, which is pending, completes
    // with how it ended.
    if (writeMetEnd && !readEnded_ && !held_) {
        // After the client's end of stream no read says how it went: this write does.
        if (finished_) return end(goneWhileWriting(net::error::eof, ec));
        writeEnded_ = ec;
        return;
    }
    // The client went while this was written, or after its bytes had all left.
    if (readEnded_ && (!ec || ec == net::error::operation_aborted))
        return end(gone ? *gone : readFailure(*readEnded_));
    if (ec == net::error::operation_aborted) return;
    if (ec) return end(gone ? *gone : "write failed: " + ec.message());
    if (finished_ && queue_.empty()) return end("by the client");
    // A client that shut its sending side reads no more requests: nothing else flushes what
    // is queued for it.
    if (again || finished_ || queued_ >= frameBatchBound) writeNext();
    drained();
}

void Session::writeStarted() {
    if (writeWatched_ || phase_ == Phase::closed) return;
    writeWatched_ = true;
    ws_.next_layer().writePace().start(Clock::now());
    auto self = shared_from_this();
    WriteSampler::Sampled* const sampled = this;
    host_->writeSampler.watch(std::shared_ptr<WriteSampler::Sampled>(self, sampled));
}

// A client that shut its sending side may still read: what is queued for it is written
// first, under the write timeout, and the connection ends once the queue is empty.
bool Session::peerFinished() {
    if (phase_ != Phase::open || (writing_.idle() && queue_.empty())) return false;
    if (!finished_)
        host_->log.trace(id_, [&] {
            return "the client shut its sending side; " + std::to_string(queue_.size()) +
                   " messages queued for it are written first";
        });
    finished_ = true;
    // No read will pause to flush what waits: it goes now, or after the batch under way.
    if (writing_.idle())
        net::post(ws_.get_executor(),
                  [self = shared_from_this()] { self->guarded([&] { self->writeNext(); }); });
    return true;
}

void Session::writesDone() {
    if (writeWaits_ && phase_ == Phase::open) {
        writeWaits_ = false;
        // The writing loop goes on where it waited: a faulty message's next frame, or a batch.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            self->guarded([&] {
                if (self->faults_ && (self->writing_.faulty() || self->faults_->waiting()))
                    self->writeRaw();
                else
                    self->writeNext();
            });
        });
        return;
    }
    if (phase_ != Phase::closing || lastWords_.empty()) return;
    net::post(ws_.get_executor(),
              [self = shared_from_this()] { self->guarded([&] { self->sayLastWords(); }); });
}

// Ends the connection when a write under way (a message, a pong, a close frame: any write
// the server makes) gets no byte taken by the client for --write-timeout, or falls a
// --write-timeout's worth of --min-rate behind (see Uptake): a peer that stops reading, or
// reads a trickle, costs its own connection, nobody else's. What the client took is sampled
// while a write is pending, for all connections together (see WriteSampler).
std::optional<ConnectionEnds> Session::peerEnds() {
    if (phase_ == Phase::closed) return std::nullopt;
    return ws_.next_layer().peerEnds();
}

bool Session::sampled(PeerRead const& peer) {
    bool watched = false;
    guarded([&] { watched = onWriteSample(peer); });
    if (!watched) writeWatched_ = false;
    return watched;
}

bool Session::onWriteSample(PeerRead const& peer) {
    auto& socket = ws_.next_layer();
    if (phase_ == Phase::closed || !socket.writePending()) return false;
    auto& pace = socket.writePace();
    auto const now = Clock::now();
    // A lookup that failed this time tells nothing: the verdict stands on what is known.
    if (auto const taken = socket.taken(peer)) pace.moved(now, *taken);
    auto const verdict = pace.check(now);
    if (verdict == Pace::Verdict::moving) return true;
    if (detached()) {
        closeSocket(); // closing, and stuck behind it
        return false;
    }
    if (verdict == Pace::Verdict::stalled)
        end("writes made no progress for " + seconds(options_.writeTimeout) + " (--write-timeout)");
    else
        end("writes slower than " + minRate() + " (" +
            movedIn(pace.stretchBytes(), pace.stretchLength(now)) + ")");
    return false;
}

std::string Session::minRate() const {
    return "--min-rate " + std::to_string(options_.minRate) + " bytes/s";
}

void Session::trace(std::string const& text) const {
    host_->log.trace(id_, text);
}

// Faults. A connection with faults writes its messages as the raw frames its fault player
// makes, below the library (which writes well-formed frames only), through the same socket, so
// the write timeout and the budget watch them as any write; one such write is in flight at a
// time, and pings go between them.
void Session::setFaults(FaultSet faults) {
    if (detached()) return;
    if (!faults_) {
        if (faults.empty()) return;
        faults_ = std::make_unique<FaultPlayer>(std::move(faults), ws_.get_executor(), host_->log,
                                                host_->budget, id_, endpoint_);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && faults_) faults_->pong();
        });
    } else {
        faults_->replace(std::move(faults));
    }
    if (phase_ == Phase::open && faults_->pings()) armPing();
}

// The writing loop's other way: the queue's first message as faulty frames.
void Session::writeFaulty() {
    auto& faults = *faults_;
    if (faults.busy()) return; // a ping is being written: the message follows
    if (faults.empty()) {      // cleared: back to the library's writes
        faults_.reset();
        return writeNext();
    }
    auto const& item = queue_.front();
    if (!item.trace.empty()) trace(item.trace);
    if (auto const close = faults.begin(item)) {
        queue_.pop_front(); // what remains goes with the connection
        return closeWith(static_cast<websocket::close_code>(close->code), close->reason,
                         close->what);
    }
    writing_.startFaulty();
    writeRaw();
}

void Session::writeRaw() {
    auto& faults = *faults_;
    if (faults.busy() || writing_.stalled() || phase_ != Phase::open) return;
    // A message the library is writing (the faults came during it) is not cut into.
    if (writing_.batch()) return;
    // As for the batches (writeNext): nothing after the library's close frame, and a pong or
    // close frame under way goes first. A message whose frames are all out when the library
    // closes ends all the same: a stall after it stops the writes under --write-timeout, a
    // reset resets.
    if (!ws_.is_open()) {
        if (writing_.faulty() && !faults.framesLeft()) finishFaultyMessage();
        return;
    }
    if (!ws_.next_layer().framesMayStart()) {
        writeWaits_ = true;
        return;
    }
    auto const* buffers = faults.next();
    if (buffers == nullptr) {
        if (writing_.faulty()) finishFaultyMessage();
        return;
    }
    ws_.next_layer().asyncWriteFrames(*buffers,
                                      [self = shared_from_this()](error_code ec, std::size_t) {
                                          self->guarded([&] { self->onRawWritten(ec); });
                                      });
}

void Session::onRawWritten(error_code ec) {
    faults_->written();
    if (phase_ != Phase::open) return;
    if (ec) {
        auto const gone = clientGone(ec);
        return end(gone ? *gone : "write failed: " + ec.message());
    }
    if (readEnded_) return end(readFailure(*readEnded_));
    if (faults_->waiting() || writing_.faulty()) return writeRaw();
    writeNext(); // a ping went between messages
}

// The message's frames are out (or as many as a stall or reset lets out).
void Session::finishFaultyMessage() {
    if (auto const after = faults_->finish()) {
        if (after->reset) {
            error_code ignored;
            beast::get_lowest_layer(ws_).set_option(net::socket_base::linger(true, 0), ignored);
            return end(after->what);
        }
        // A stall at or past the message's end: the message has gone, what follows waits (the
        // message stays at the queue's front, as the one whose write stopped).
        writing_.stall();
        faults_->stall(
            [self = shared_from_this(), given = after->what, whole = after->whole] {
                self->guarded([&] {
                    auto const waiting = self->queue_.empty() ? 0 : self->queue_.size() - 1;
                    std::string const stopped =
                        whole ? " stopped the writes after a whole message (" +
                                    std::to_string(waiting) +
                                    (waiting == 1 ? " message waited)" : " messages waited)")
                              : " stopped a message";
                    self->end("writes made no progress for " +
                              seconds(self->options_.writeTimeout) + " (--write-timeout): fault " +
                              given + stopped);
                });
            },
            options_.writeTimeout);
        return;
    }
    writing_.done();
    auto finished = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= std::min(queued_, queuedBytes(finished));
    finished.bodyOwner.reset();
    host_->inFlightBell.ring();
    writeNext();
    drained();
}

void Session::armPing() {
    faults_->armPing([self = shared_from_this()] { self->guarded([&] { self->onPing(); }); });
}

void Session::onPing() {
    if (phase_ != Phase::open || !faults_ || writing_.stalled()) return;
    if (!faults_->pingDue()) return;
    writeRaw();
    armPing();
}

} // namespace localclient
