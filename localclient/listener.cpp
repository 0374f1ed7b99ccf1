/*
 * Accepts connections on a listening socket per endpoint, hands each one on with a place under a
 * shared cap, and answers those it cannot serve with a 503. The calls go listen, then start, then
 * stop; in between, close and reopen act on a single endpoint. Each endpoint runs a chain in which
 * the handler of one accept starts the next, and a generation number per endpoint tells a handler
 * that its listening has since been closed or reopened. Capacity is shared with the slots given
 * out, so a slot may outlive the listener. Handlers hold the listener through shared_from_this, so
 * it must be owned by a shared_ptr before start.
 */
#include "localclient/listener.hpp"

#include "localclient/budget.hpp"
#include "localclient/drain.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace localclient {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A connection refused at the cap is kept this long (at most), reading and discarding, so
// that its request does not turn our close into a reset that hides the answer.
constexpr auto refusalLinger = std::chrono::seconds(1);
// After an accept failure other than running out of descriptors.
constexpr auto acceptRetry = std::chrono::milliseconds(100);

std::uint64_t defaultMaxConnections(Options const& options) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::uint64_t{1} << 20;
    auto const descriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    auto const kept = reservedDescriptors(options);
    // With a limit of 1024 and 100 kept back the result is 924. With a limit of 50 the unsigned
    // subtraction would wrap, so the result is 1 instead.
    return descriptors > kept ? descriptors - kept : 1;
}

// The answer to a connection refused at the cap or for want of descriptors.
std::string refusalAnswer(std::string const& reason) {
    return httpErrorAnswer(503, "Service Unavailable", "refusing new connections: " + reason);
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

// no_descriptors is the process's own limit (EMFILE), while ENFILE means that the system's table
// is full. Both lead to the spare descriptor.
bool outOfDescriptors(error_code ec) {
    return ec == net::error::no_descriptors ||
           ec == error_code(ENFILE, boost::system::system_category());
}

} // namespace

ConnectionCap connectionCap(Options const& options) {
    ConnectionCap cap;
    // A cap given by the user is taken as it stands. fromDescriptors stays 0, so lowered() is
    // false and no start-up line is written.
    if (options.maxConnections != 0) {
        cap.cap = options.maxConnections;
        return cap;
    }
    cap.fromDescriptors = defaultMaxConnections(options);
    // If the descriptors allow 1000 and the memory fits 400, the cap is 400 and counts as lowered.
    // The floor of 1 holds even when the memory fits none.
    cap.cap = std::max<std::uint64_t>(
        1, std::min(cap.fromDescriptors, connectionsFitting(options.maxMemory)));
    return cap;
}

std::optional<std::string> loweredCapLine(ConnectionCap const& cap) {
    if (!cap.lowered()) return std::nullopt;
    return "localclient: --max-connections lowered to " + std::to_string(cap.cap) +
           " (the descriptor limit allows " + std::to_string(cap.fromDescriptors) +
           "): what is set aside for each connection, " + std::to_string(connectionShare) +
           " bytes, may take at most half of --max-memory";
}

// connectionCap reads the soft limit at the moment it is called, so a cap worked out before this
// call is based on the lower limit. A failure leaves the limit as it was.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Refusals are logged per episode: when they start and when they end, with a count (and, when
// more than one reason was met, every reason).
void Capacity::noteRefusal(std::string const& reason, Clock::time_point now) {
    // A non-empty refusing is what marks an episode as under way, so a reason must not be empty.
    if (refusing.empty()) {
        log.line("localclient: refusing new connections: " + reason);
        refusing = reason;
        reasons = {reason};
        since = now;
    } else if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
        reasons.push_back(reason);
    }
    // A refusal cancels the effect of an earlier accept: when the episode's timer fires,
    // endIfAccepted finds false here and the episode goes on.
    acceptedSince = false;
    ++refused;
}

std::optional<Capacity::Clock::time_point> Capacity::accepted(Clock::time_point now) {
    if (refusing.empty()) return std::nullopt;
    acceptedSince = true;
    // For an episode begun at 10.0 s, an accept at 10.3 s returns 11.0 s for the caller's timer,
    // and an accept at 11.2 s ends it on the spot.
    if (now - since < shortestEpisode) return since + shortestEpisode;
    endRefusals();
    return std::nullopt;
}

void Capacity::endIfAccepted() {
    if (acceptedSince) endRefusals();
}

void Capacity::endRefusals() {
    // Once stopped, the closing line with the count is written by Listener::stop, and saying that
    // connections are accepted again would be untrue.
    if (refusing.empty() || stopped) return;
    std::string why;
    // A single reason was already logged when the episode began, so reasons are repeated here from
    // two on.
    if (reasons.size() > 1) {
        why = ": ";
        for (std::size_t i = 0; i < reasons.size(); ++i)
            why += (i == 0 ? "" : "; ") + reasons[i];
    }
    log.line("localclient: accepting new connections again (" + std::to_string(refused) +
             " refused" + why + ")");
    refusing.clear();
    reasons.clear();
    refused = 0;
    acceptedSince = false;
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<Capacity> capacity) noexcept
    : capacity_(std::move(capacity)) {
    ++capacity_->held;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before the other's is taken over, or its count would
        // stay in held for good. Without the self-check, a move onto itself would give up a place
        // still in use.
        release();
        capacity_ = std::move(other.capacity_);
    }
    return *this;
}

// A descriptor is free; an episode of refusals ends only once a connection is accepted.
void ConnectionSlot::release() noexcept {
    if (!capacity_) return;
    // Moving the pointer out leaves the slot empty, so a later release, such as the destructor's,
    // does nothing and held goes down once per place.
    auto capacity = std::move(capacity_);
    --capacity->held;
}

Listener::Listener(net::io_context& ioc, Options options, Log log, Accepted accepted)
    : ioc_(ioc), options_(std::move(options)), accepted_(std::move(accepted)),
      capacity_(std::make_shared<Capacity>()), episodeEnd_(ioc) {
    capacity_->log = log;
    capacity_->cap = connectionCap(options_).cap;
    // Opened early, before connections can use up the descriptors. If it fails, spare_ is -1, and
    // refuseWithSpare tries to open it again.
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Listener::~Listener() {
    if (spare_ >= 0) ::close(spare_);
}

tcp::endpoint listeningAddress(net::io_context& ioc, std::string const& host, std::uint16_t port) {
    error_code ec;
    tcp::resolver resolver(ioc);
    auto const results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve " + host + ": " +
                                 (ec ? ec.message() : "no address"));
    // When a host has several addresses, the first one is used.
    return *results.begin();
}

std::string ListenFailure::text() const {
    return std::string(step) + ": " + error.message() +
           (error == net::error::address_in_use ? " (another program is using that port)" : "");
}

std::optional<ListenFailure> listenAt(tcp::acceptor& acceptor, tcp::endpoint const& where,
                                      int backlog) {
    error_code ec;
    // The close gets an error code of its own, so that it cannot overwrite the one in ec that is
    // about to be reported.
    auto const failed = [&](char const* step) {
        error_code ignored;
        acceptor.close(ignored);
        return std::optional(ListenFailure{step, ec});
    };
    if (acceptor.open(where.protocol(), ec)) return failed("open");
    // The option must be set before bind, which is the step that consults it.
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) return failed("set option");
    if (acceptor.bind(where, ec)) return failed("bind");
    if (acceptor.listen(backlog, ec)) return failed("listen");
    return std::nullopt;
}

void Listener::listen(std::size_t endpoints) {
    auto const& host = options_.host;
    for (std::size_t k = 0; k < endpoints; ++k) {
        // Port 0 lets the system choose a port for each endpoint. Otherwise the ports are
        // consecutive: from 65534, three endpoints get 65534 and 65535, and the third throws.
        auto const port = options_.port == 0 ? 0U : options_.port + k;
        auto const where = host + ":" + std::to_string(port);
        if (port > 65535)
            throw std::runtime_error("cannot listen on " + where + ": no such port (endpoint " +
                                     std::to_string(k + 1) + " of " + std::to_string(endpoints) +
                                     " would listen past 65535)");
        tcp::endpoint const endpoint =
            listeningAddress(ioc_, host, static_cast<std::uint16_t>(port));
        tcp::acceptor& acceptor = acceptors_.emplace_back(ioc_);
        if (auto const failure =
                listenAt(acceptor, endpoint, net::socket_base::max_listen_connections))
            throw std::runtime_error("cannot listen on " + where + ": " + failure->text());
        // The address is read back from the socket, so a port chosen by the system is known and
        // reopen can bind the same one.
        bound_.push_back(acceptor.local_endpoint());
        generation_.push_back(0);
    }
}

void Listener::start() {
    for (std::size_t k = 0; k < acceptors_.size(); ++k)
        acceptNext(k);
}

void Listener::stop() {
    auto& capacity = *capacity_;
    if (capacity.stopped) return;
    // Set before the acceptors are closed: the handlers check it and start no further accept. It
    // also makes a second call return at once.
    capacity.stopped = true;
    episodeEnd_.cancel();
    for (auto& acceptor : acceptors_) {
        error_code ignored;
        acceptor.close(ignored);
    }
    if (!capacity.refusing.empty())
        capacity.log.line("localclient: " + std::to_string(capacity.refused) +
                          " connections refused while stopping (" + capacity.refusing + ")");
}

std::vector<tcp::endpoint> Listener::endpoints() const {
    return bound_;
}

void Listener::close(std::size_t endpoint) {
    // An accept that had completed before the close may have its handler still queued, with no
    // error to show for it. The new number makes that handler drop its socket and end the chain.
    ++generation_[endpoint];
    error_code ignored;
    acceptors_[endpoint].close(ignored);
}

std::optional<std::string> Listener::reopen(std::size_t endpoint) {
    if (capacity_->stopped) return "the server is stopping";
    auto& acceptor = acceptors_[endpoint];
    // Already listening counts as success, and returning here avoids a second chain of accepts on
    // the same endpoint.
    if (acceptor.is_open()) return std::nullopt;
    if (auto const failure =
            listenAt(acceptor, bound_[endpoint], net::socket_base::max_listen_connections))
        return failure->error.message();
    ++generation_[endpoint];
    acceptNext(endpoint);
    return std::nullopt;
}

void Listener::refuse(tcp::socket socket, std::string const& reason) {
    capacity_->noteRefusal(reason);
    sendRefusal(socket.native_handle(), refusalAnswer(reason));
    // Past this limit the socket is destroyed on return, so a flood of refusals cannot hold ever
    // more descriptors. Refused connections take no slot and are not counted in held.
    if (lingering_ >= maxLingeringRefusals) return; // closed now
    // Kept a moment and read until the client closes, so that a request still on its way
    // cannot turn the close into a reset that hides the answer.
    ++lingering_;
    // The handler owns the socket and a reference to the listener, so both last until the drain is
    // over and lingering_ can be counted down.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    drainAndClose(*held, refusalLinger,
                  [self = shared_from_this(), held](error_code) { --self->lingering_; });
}

// Out of descriptors: the spare one makes room to take the waiting connection, refuse it at
// once and put the spare back, so the listening socket never stays ready with nobody served.
// False when no connection was waiting.
bool Listener::refuseWithSpare(std::size_t endpoint) {
    std::string const reason = "out of file descriptors";
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
    }
    // Called directly on the listening socket, so that the accept happens between giving up the
    // spare and opening it again, when one descriptor should be free.
    int const fd = ::accept4(acceptors_[endpoint].native_handle(), nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        capacity_->noteRefusal(reason);
        sendRefusal(fd, refusalAnswer(reason));
        ::close(fd);
    }
    // Another open may have taken the freed descriptor in the meantime. spare_ is then -1, and
    // acceptNext falls back to its timer when no connection was taken.
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

void Listener::acceptedOne() {
    auto const at = capacity_->accepted();
    if (!at) return;
    // Setting a new expiry cancels the wait of an earlier accept, whose handler then gets an error
    // and does nothing, so one wait at most stays pending.
    episodeEnd_.expires_at(*at);
    episodeEnd_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->capacity_->stopped) self->capacity_->endIfAccepted();
    });
}

void Listener::retryLater(std::size_t endpoint) {
    // The handler holds the timer that runs it; without that copy the timer would be destroyed on
    // return and the wait cancelled.
    auto timer = std::make_shared<net::steady_timer>(ioc_, acceptRetry);
    timer->async_wait([self = shared_from_this(), timer, endpoint,
                       generation = generation_[endpoint]](error_code) {
        if (!self->capacity_->stopped && generation == self->generation_[endpoint])
            self->acceptNext(endpoint);
    });
}

void Listener::acceptNext(std::size_t endpoint) {
    auto& acceptor = acceptors_[endpoint];
    acceptor.async_accept([self = shared_from_this(), endpoint,
                           generation = generation_[endpoint]](error_code ec, tcp::socket socket) {
        auto& capacity = *self->capacity_;
        // These are the cases in which the chain ends here. On the other paths the handler
        // arranges the next accept, at once or after a wait; a path that forgot to would leave the
        // endpoint listening but unserved.
        if (capacity.stopped || ec == net::error::operation_aborted ||
            generation != self->generation_[endpoint])
            return;
        if (outOfDescriptors(ec)) {
            // The system says so before it looks for a waiting connection: refuse one if there
            // is one, else wait until one arrives.
            if (self->refuseWithSpare(endpoint)) return self->acceptNext(endpoint);
            // With no connection waiting, another accept would fail at once with the same error
            // and spin. Waiting for the socket to become readable sleeps until there is one to
            // refuse.
            if (self->spare_ >= 0) {
                self->acceptors_[endpoint].async_wait(
                    tcp::acceptor::wait_read, [self, endpoint, generation](error_code waitEc) {
                        if (!self->capacity_->stopped && waitEc != net::error::operation_aborted &&
                            generation == self->generation_[endpoint])
                            self->acceptNext(endpoint);
                    });
                return;
            }
            // Without a spare a connection may be waiting that cannot be taken. The socket would
            // then be readable all along, so a pause is used instead of a readiness wait.
            return self->retryLater(endpoint);
        }
        if (ec) {
            capacity.log.line("localclient: accept failed: " + ec.message());
            return self->retryLater(endpoint);
        }
        try {
            // The cap is checked after the accept because a client must be connected to be sent an
            // answer. With a cap of 3 and 3 held, the fourth is refused.
            if (capacity.full()) {
                self->refuse(std::move(socket), "at the connection cap (--max-connections " +
                                                    std::to_string(capacity.cap) + ")");
                return self->acceptNext(endpoint);
            }
            self->acceptedOne();
            // The place is taken before the hand-over. If accepted_ throws, unwinding destroys the
            // slot and gives the place back.
            ConnectionSlot slot(self->capacity_);
            self->accepted_(endpoint, std::move(socket), std::move(slot));
        } catch (std::exception const& e) {
            capacity.log.line(std::string("localclient: a new connection failed: ") + e.what());
        }
        // Also reached after an exception, so one failed connection does not stop the endpoint
        // from accepting.
        self->acceptNext(endpoint);
    });
}

} // namespace localclient
