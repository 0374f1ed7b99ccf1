// The local client: a WebSocket server on the loopback host that plays the mix-network client
// for one or more endpoints. Each endpoint has its own address and listening port; what is
// sent to the own address comes back to the connection that sent it, what is sent to another
// endpoint's address goes to the connections open on that endpoint, and replies through the
// SURBs handed out go back to the connection that sent the message they came with.
//
// The pieces: the listener (listener.hpp) accepts and refuses, a session (session.hpp) speaks
// for one connection, and the network (network.hpp) knows the endpoints, the SURBs and the
// deliveries on their way; what they all need is the host's (host.hpp). This facade builds them
// and ties them together.
#pragma once

#include "localclient/listener.hpp"
#include "localclient/options.hpp"
#include "localclient/steering.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace localclient {

class Events;
class Network;
struct Host;

class Server {
public:
    // Binds and listens at once (throws std::runtime_error with a readable text when it can't);
    // connections are served by handlers run on ioc. With `events`, what happens is told there
    // too (it must outlive the server).
    Server(boost::asio::io_context& ioc, Options options, std::ostream& log,
           Events* events = nullptr);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    std::size_t endpointCount() const;
    // Endpoint k's listening address and network address (k from 0; endpoint 1 by default).
    boost::asio::ip::tcp::endpoint endpoint(std::size_t k = 0) const;
    std::string const& address(std::size_t k = 0) const;

    // "localclient: network model: ..." when --latency or --loss asked for one: the model and
    // the seed in use, so that a run can be repeated.
    std::optional<std::string> modelLine() const;

    // The start-up events: `listening`, the `model` with a model, `control` with the control
    // API's url, and `ready` last.
    void startupEvents(Events& events,
                       std::optional<std::string> const& controlUrl = std::nullopt) const;

    // The network, for a program that embeds localclient: faults set and cleared at run time
    // (Network::setEndpointFaults, Network::setConnectionFaults). Call it on ioc's thread.
    Network& network() noexcept { return *network_; }

    // Connections open at the moment. Call it on ioc's thread.
    std::size_t connectionCount() const;

    // Stops accepting, drops every delivery on its way and closes every connection. Call it
    // on ioc's thread.
    void stop();

    // What a test can make the network do while it runs; call it on ioc's thread.
    Steering& steering() noexcept { return *steering_; }

private:
    std::shared_ptr<Host> host_;
    std::shared_ptr<Network> network_;
    std::shared_ptr<Listener> listener_;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    std::unique_ptr<Steering> steering_;
};

// "ws://127.0.0.1:1977", "ws://[::1]:1977".
std::string websocketUrl(boost::asio::ip::tcp::endpoint const& endpoint);

} // namespace localclient
