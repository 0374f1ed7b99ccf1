// The local client: a WebSocket server on the loopback host that plays the mix-network client
// for one endpoint. It has one address; what is sent to that address comes back to the
// connection that sent it, and replies through the SURBs it hands out go to the connection
// that received them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "localclient/options.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace localclient {

// Bytes from the operating system's cryptographic random source.
std::string randomBytes(std::size_t count);

// Raises the soft limit on open descriptors to the hard one.
void raiseDescriptorLimit();

class Server {
public:
    // Binds and listens at once (throws std::runtime_error with a readable text when it can't);
    // connections are served by handlers run on ioc.
    Server(boost::asio::io_context& ioc, Options options, std::ostream& log);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const;
    std::string const& address() const;

    // Connections open at the moment. Call it on ioc's thread.
    std::size_t connectionCount() const;
    // The connection cap in force (--max-connections, or the one derived from the descriptor
    // limit).
    std::uint64_t maxConnections() const;
    // Bytes counted against the memory budget at the moment. Call it on ioc's thread.
    std::uint64_t bytesHeld() const;

    // Stops accepting and closes every connection. Call it on ioc's thread.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// "ws://127.0.0.1:1977", "ws://[::1]:1977".
std::string websocketUrl(boost::asio::ip::tcp::endpoint const& endpoint);

} // namespace localclient
