// The control server (--control PORT): HTTP/1.1 over Boost.Beast on --host, persistent
// connections, each request answered by the control API's resources (control_api.hpp) through
// the network's Steering. It runs on the network's thread and never blocks it.
//
// Its limits are those of a WebSocket opening and of a message under way: a request head of at
// most controlHeadLimit bytes, counted as the opening's is (431 past it), a body of at most
// controlBodyLimit bytes (413); from its first byte a request must keep coming as a message
// does (a byte within --read-timeout, and --min-rate bytes a second over each --read-timeout
// window: 408 otherwise), and each request must be read and its answer written within
// --handshake-timeout (a connection idle that long between requests is closed; one in the
// middle of a request gets 408).
//
// At most maxControlConnections are open at once, apart from --max-connections. At the cap, a
// new connection takes the place of the one that has waited longest for its client (idle
// between requests, or with a request not yet whole); when every one is busy (answering, or
// waiting for quiet for a client that is there) it is answered 503 and closed.
//
// GET /quiet waits on a timer for its timeout, and is woken by the steering when what is in
// flight may have fallen (Steering::whenInFlightMayFall), never by polling; a wait whose client
// closes its connection ends at once.
//
// It serves the run viewer's page too (GET /), and the events as Server-Sent Events (GET
// /events?from=N): from the journal, the lines from N on, then each as it comes. A stream is a
// control connection like the others (one of the cap), and one that waits for its client: at
// the cap, the oldest stream gives way as an idle connection does (a page opens its stream
// again from where it was). It reads the journal at its own pace, at most streamChunk bytes at
// a time and, once caught up, what came in streamPace at once, so that a reader that does not
// keep up costs the network nothing and one that does costs a few writes a second; one whose
// write makes no progress within --handshake-timeout is closed, what waited for it dropped.
#pragma once

#include "localclient/control_api.hpp"
#include "localclient/control_http.hpp"
#include "localclient/event_journal.hpp"
#include "localclient/steering.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

namespace localclient {

inline constexpr std::size_t maxControlConnections = 8;
// The listening socket's queue: a burst of connections waits there, never dropped.
inline constexpr int controlBacklog = 128;
// The waits for quiet look at what is in flight at most this often, however often they are
// woken: a busy network is not counted over and over.
inline constexpr std::chrono::milliseconds quietLookSpacing{1};
// How long a connection past the cap, once answered, has what it sends read and dropped.
inline constexpr std::chrono::milliseconds refusalLinger{1000};
// What a stream of the events writes at a time, at most (and one line more), and how long it
// waits once it has caught up, so that the lines that come meanwhile go in one write.
inline constexpr std::size_t streamChunk = 64 * 1024;
inline constexpr std::chrono::milliseconds streamPace{50};

// The time limits of a control request (their options: --handshake-timeout, --read-timeout,
// --min-rate).
struct ControlLimits {
    std::chrono::seconds request{30}; // each request read and answered within this
    std::chrono::seconds stall{30};   // no byte of a request under way for this long: 408
    std::uint64_t minRate = 500;      // bytes a second over each `stall` window; 0: none
};

class ControlConnection;
struct RefusedConnection;

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // Binds and listens on host:port at once (port 0: a free one); throws std::runtime_error
    // with a readable text when it can't. `steering` and `journal` (the events GET /events
    // streams) must outlive the server.
    ControlServer(boost::asio::io_context& ioc, std::string const& host, std::uint16_t port,
                  ControlLimits limits, Steering& steering, EventJournal& journal);
    ~ControlServer();
    ControlServer(ControlServer const&) = delete;
    ControlServer& operator=(ControlServer const&) = delete;

    // Accepts from now on.
    void start();
    // Stops accepting and closes every control connection.
    void stop();

    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    // "http://127.0.0.1:PORT" ("http://[::1]:PORT").
    std::string url() const;

    // The control connections open (streams of the events among them); on the server's thread.
    std::size_t connectionCount() const { return connections_.size(); }

private:
    friend class ControlConnection;

    void acceptNext();
    void admit(boost::asio::ip::tcp::socket socket);
    void forget(ControlConnection* connection) { connections_.erase(connection); }
    void linger(boost::asio::ip::tcp::socket socket);
    void drainRefused(std::shared_ptr<RefusedConnection> refused);
    // The waits for quiet: counted, woken, answered once nothing is in flight.
    void waitBegins();
    void waitEnds();
    void mayBeQuiet(); // any thread
    void lookForQuiet();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer lookLater_;
    boost::asio::ip::tcp::endpoint endpoint_;
    ControlAddress address_;
    ControlLimits limits_;
    Steering& steering_;
    EventJournal& journal_;
    bool stopped_ = false;
    std::size_t refusing_ = 0; // connections past the cap being drained
    std::unordered_set<ControlConnection*> connections_;
    std::size_t waits_ = 0;                // for quiet, on the server's thread
    std::atomic<bool> waiting_{false};     // waits_ != 0, for mayBeQuiet on any thread
    std::atomic<bool> lookPosted_{false};  // a look is on its way
    bool lookDelayed_ = false;             // lookLater_ is armed
    std::chrono::steady_clock::time_point lastLook_{};
};

} // namespace localclient
