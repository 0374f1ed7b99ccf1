// The control server (--control PORT): HTTP/1.1 over Boost.Beast on --host, persistent
// connections, each request answered by the control API's resources (control_api.hpp) through
// the network's Steering. It runs on the network's thread and never blocks it: GET /quiet waits
// on a timer.
//
// Its limits are those of a WebSocket opening: a request head of at most controlHeadLimit
// bytes (431 past it), a body of at most controlBodyLimit bytes (413), each request read and
// its answer written within --handshake-timeout (a connection idle that long between requests
// is closed; one in the middle of a request gets 408). At most maxControlConnections are open
// at once, apart from --max-connections; one more is answered 503 and closed.
//
// It serves the run viewer's page too (GET /), and the events as Server-Sent Events (GET
// /events?from=N): from the journal, the lines from N on, then each as it comes. A stream is a
// control connection like the others (it counts among the cap). It reads the journal at its own
// pace, at most streamChunk bytes at a time and, once caught up, what came in streamPace at
// once, so that a reader that does not keep up costs the network nothing and one that does
// costs a few writes a second; one whose write makes no progress within --handshake-timeout is
// closed.
#pragma once

#include "localclient/control_api.hpp"
#include "localclient/control_http.hpp"
#include "localclient/event_journal.hpp"
#include "localclient/steering.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

namespace localclient {

inline constexpr std::size_t maxControlConnections = 8;
// How often GET /quiet looks at what is in flight while it waits.
inline constexpr std::chrono::milliseconds quietPollInterval{5};
// How long a connection past the cap, once answered, has what it sends read and dropped.
inline constexpr std::chrono::milliseconds refusalLinger{1000};
// What a stream of the events writes at a time, at most (and one line more), and how long it
// waits once it has caught up, so that the lines that come meanwhile go in one write.
inline constexpr std::size_t streamChunk = 64 * 1024;
inline constexpr std::chrono::milliseconds streamPace{50};

class ControlConnection;
struct RefusedConnection;

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // Binds and listens on host:port at once (port 0: a free one); throws std::runtime_error
    // with a readable text when it can't. `steering` and `journal` (the events GET /events
    // streams) must outlive the server.
    ControlServer(boost::asio::io_context& ioc, std::string const& host, std::uint16_t port,
                  std::chrono::seconds requestTimeout, Steering& steering, EventJournal& journal);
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
    void forget(ControlConnection* connection) { connections_.erase(connection); }
    void linger(boost::asio::ip::tcp::socket socket);
    void drainRefused(std::shared_ptr<RefusedConnection> refused);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    boost::asio::ip::tcp::endpoint endpoint_;
    ControlAddress address_;
    std::chrono::seconds requestTimeout_;
    Steering& steering_;
    EventJournal& journal_;
    bool stopped_ = false;
    std::size_t refusing_ = 0; // connections past the cap being drained
    std::unordered_set<ControlConnection*> connections_;
};

} // namespace localclient
