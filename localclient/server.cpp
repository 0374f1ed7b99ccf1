/*
 * Builds the host, the network, the listener and the steering, and stops them again. Each accepted
 * socket reaches a callback that makes a session for it out of the shared host and network. The
 * start-up texts and events are read from the same pieces, so they tell what is in use.
 */
#include "localclient/server.hpp"

#include "localclient/events.hpp"
#include "localclient/network.hpp"
#include "localclient/network_steering.hpp"
#include "localclient/session.hpp"

namespace localclient {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The order matters: the listener must listen before its endpoints can be read, the steering needs
// the urls made from them, and accepting starts once all members are set.
Server::Server(net::io_context& ioc, Options options, std::ostream& log, Events* events) {
    Log const lines{&log, options.trace, std::make_shared<ConnectionLines>(ioc, log), events};
    host_ = std::make_shared<Host>(ioc, options, lines);
    network_ = std::make_shared<Network>(ioc, host_);
    listener_ = std::make_shared<Listener>(
        ioc, options, lines,
        [host = std::weak_ptr<Host>(host_), network = std::weak_ptr<Network>(network_)](
            std::size_t endpoint, tcp::socket socket, ConnectionSlot slot) {
            // The callback holds weak pointers, so the listener does not keep the network or the
            // host alive. If either is gone, returning destroys the socket, which closes it.
            auto shared = network.lock();
            auto sharedHost = host.lock();
            if (!shared || !sharedHost) return;
            std::make_shared<Session>(std::move(sharedHost), std::move(shared), std::move(socket),
                                      endpoint, std::move(slot))
                ->start();
        });
    listener_->listen(network_->endpointCount());
    endpoints_ = listener_->endpoints();
    std::vector<std::string> urls;
    for (auto const& endpoint : endpoints_)
        urls.push_back(websocketUrl(endpoint));
    steering_ = steerNetwork(*network_, *listener_, std::move(urls));
    listener_->start();
}

// Runs even after an explicit stop(), so the steps in there must bear being run twice.
Server::~Server() {
    stop();
}

std::size_t Server::endpointCount() const {
    return endpoints_.size();
}

tcp::endpoint Server::endpoint(std::size_t k) const {
    // Throws std::out_of_range when k is not below endpointCount().
    return endpoints_.at(k);
}

std::string const& Server::address(std::size_t k) const {
    return network_->address(k);
}

namespace {

// Whether the command line names a network model (--latency or --loss): then the
// start-up line and the `model` event name it.
bool modelGiven(Options const& options) {
    // With lossGiven set, a loss of 0 counts as a model too.
    return options.latency || options.lossPercent != 0 || options.lossGiven;
}

} // namespace

std::optional<std::string> Server::modelLine() const {
    if (!modelGiven(host_->options)) return std::nullopt;
    auto const& model = network_->model();
    return "localclient: network model: latency " + describeLatency(model.latency()) +
           " ms, loss " + formatDecimal(model.lossPercent()) + "%, seed " +
           std::to_string(model.seed());
}

void Server::startupEvents(Events& events, std::optional<std::string> const& controlUrl) const {
    // Events number endpoints from 1: k = 0 is told as endpoint 1.
    for (std::size_t k = 0; k < endpointCount(); ++k)
        events.listening(k + 1, websocketUrl(endpoint(k)), formatHexAddress(address(k)));
    if (modelGiven(host_->options)) {
        auto const& model = network_->model();
        events.model(describeLatency(model.latency()), model.lossPercent(), model.seed());
    }
    if (controlUrl) events.control(*controlUrl);
    events.ready(endpointCount());
}

std::size_t Server::connectionCount() const {
    return network_->connectionCount();
}

// The listener goes first, so that no new connection joins a network being stopped; the connection
// lines are finished last, after the network has stopped.
void Server::stop() {
    listener_->stop();
    network_->stop();
    if (auto const& lines = host_->log.connections) lines->finish();
}

std::string websocketUrl(tcp::endpoint const& endpoint) {
    auto const address = endpoint.address();
    std::string url = "ws://";
    if (address.is_v6()) url += '[';
    url += address.to_string();
    if (address.is_v6()) url += ']';
    url += ':';
    url += std::to_string(endpoint.port());
    return url;
}

} // namespace localclient
