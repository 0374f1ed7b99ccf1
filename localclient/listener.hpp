// The listening side: a listening socket per endpoint, the cap on connections for the whole
// process, and the refusals past it. A connection that can't be served is answered at once
// with HTTP 503 (its reason in the body and in one log line per episode of refusals), also
// when descriptors run out: a spare descriptor makes room to accept and answer it.
#pragma once

#include "localclient/http_answer.hpp"
#include "localclient/log.hpp"
#include "localclient/options.hpp"
#include "localclient/origin.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

// The numeric address host:port a listening socket is bound to; throws std::runtime_error
// ("cannot resolve HOST: …") when there is none.
boost::asio::ip::tcp::endpoint listeningAddress(boost::asio::io_context& ioc,
                                                std::string const& host, std::uint16_t port);
// Opens `acceptor`, listening at `where` with its address reused at once (as a restarted server
// needs). Nothing, or the step that failed and why, with the acceptor closed again.
struct ListenFailure {
    char const* step; // "open", "set option", "bind", "listen"
    boost::system::error_code error;
    // "STEP: REASON", with a hint when another program holds the port.
    std::string text() const;
};
std::optional<ListenFailure> listenAt(boost::asio::ip::tcp::acceptor& acceptor,
                                      boost::asio::ip::tcp::endpoint const& where, int backlog);

// Raises the soft limit on open descriptors to the hard one.
void raiseDescriptorLimit();

// The connection cap: --max-connections when given; else the descriptor limit less
// reservedDescriptors(options), lowered when the connections' share of the memory budget (see
// connectionShare) would take more than half of --max-memory.
struct ConnectionCap {
    std::uint64_t cap = 0;
    std::uint64_t fromDescriptors = 0; // what the descriptor limit allows, when that is used
    bool lowered() const noexcept { return fromDescriptors > cap; }
};
ConnectionCap connectionCap(Options const& options);
// The start-up line of a cap that was lowered to fit the memory budget; nullopt otherwise.
std::optional<std::string> loweredCapLine(ConnectionCap const& cap);

// The connections open at the moment against the cap, and the episode of refusals under way.
// An episode is one whatever its reasons (the cap, the descriptors, in any order); it ends
// only when a connection is accepted, and lasts a second at least, so that a server that takes
// one connection now and then while refusing the rest writes a pair of lines a second at most.
struct Capacity {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration shortestEpisode = std::chrono::seconds(1);

    Log log{nullptr, false, nullptr};
    std::uint64_t cap = 0;
    std::uint64_t held = 0; // connections whose descriptor is open
    bool stopped = false;
    std::string refusing;             // why new connections are being refused, while they are
    std::vector<std::string> reasons; // every reason met in this episode, the first first
    std::uint64_t refused = 0;        // connections refused in this episode
    Clock::time_point since{};        // when the episode began
    bool acceptedSince = false;       // a connection was accepted after the last refusal

    bool full() const noexcept { return held >= cap; }
    void noteRefusal(std::string const& reason, Clock::time_point now = Clock::now());
    // A connection was accepted: the episode ends, or, while it is younger than the shortest,
    // the time to end it at is returned (if nothing is refused until then).
    std::optional<Clock::time_point> accepted(Clock::time_point now = Clock::now());
    // Ends the episode if a connection was accepted after its last refusal.
    void endIfAccepted();

private:
    void endRefusals();
};

// A connection's place under the cap, given back when its descriptor is closed (not sooner:
// a connection in its closing handshake still holds one).
class ConnectionSlot {
public:
    ConnectionSlot() noexcept = default;
    explicit ConnectionSlot(std::shared_ptr<Capacity> capacity) noexcept;
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { release(); }

    void release() noexcept;

private:
    std::shared_ptr<Capacity> capacity_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Accepted =
        std::function<void(std::size_t endpoint, boost::asio::ip::tcp::socket, ConnectionSlot)>;

    Listener(boost::asio::io_context& ioc, Options options, Log log, Accepted accepted);
    ~Listener();
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;

    // Binds and listens for each endpoint at once; throws std::runtime_error with a readable
    // text when one can't.
    void listen(std::size_t endpoints);
    // Accepts on every endpoint from now on.
    void start();
    // Stops accepting.
    void stop();
    // Stops listening on one endpoint's port (a new opening there is refused by the host),
    // and listens there again on the same address and port: nothing, or why it cannot.
    void close(std::size_t endpoint);
    std::optional<std::string> reopen(std::size_t endpoint);

    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

private:
    void acceptNext(std::size_t endpoint);
    void retryLater(std::size_t endpoint);
    bool refuseWithSpare(std::size_t endpoint);
    void refuse(boost::asio::ip::tcp::socket socket, std::string const& reason);
    void acceptedOne();

    boost::asio::io_context& ioc_;
    Options options_;
    Accepted accepted_;
    std::shared_ptr<Capacity> capacity_;
    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    std::vector<boost::asio::ip::tcp::endpoint> bound_; // where each endpoint listens
    // Each endpoint's listening since it was last opened: an accept of an earlier one is
    // not followed by another.
    std::vector<std::uint64_t> generation_;
    boost::asio::steady_timer episodeEnd_; // ends an episode of refusals that was too young
    int spare_ = -1;            // kept open so that a connection can be refused when none is left
    std::size_t lingering_ = 0; // refused connections still being drained
};

} // namespace localclient
