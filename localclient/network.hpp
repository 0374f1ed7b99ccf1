// The network in the box: its endpoints and their addresses, who is connected to which, the
// reply SURBs in circulation, the links between endpoints with settings of their own, and the
// deliveries on their way. A session decodes its requests and hands the network each send,
// reply and self-address request, getting back the answer to write, if any; the network
// delivers received messages to the recipients they are for (recipient.hpp), now or when their
// delay has passed on the network's clock. What every part needs (options, log, budget, the
// write sampler, the flush queue) is the host's (host.hpp), not the network's.
#pragma once

#include "localclient/codec.hpp"
#include "localclient/host.hpp"
#include "localclient/latency.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/recipient.hpp"
#include "localclient/scheduler.hpp"
#include "localclient/surb_registry.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace localclient {

// What a link with settings of its own costs: its entry in the table of links (about 140
// bytes measured over 65,536 links set; rounded up, as a SURB's is).
inline constexpr std::uint64_t linkCharge = 192;

class Network {
public:
    // Throws std::runtime_error when the options name an address that is not one.
    Network(boost::asio::io_context& ioc, std::shared_ptr<Host> host);
    Network(Network const&) = delete;
    Network& operator=(Network const&) = delete;

    Options const& options() const noexcept { return options_; }
    Log const& log() const noexcept { return log_; }
    // Rung where what inFlight() counts may fall, for the waits for quiet.
    InFlightBell& inFlightBell() noexcept { return host_->inFlightBell; }
    DeliveryModel const& model() const noexcept { return model_; }
    NetworkClock& clock() noexcept { return *clock_; }
    NetworkClock const& clock() const noexcept { return *clock_; }

    std::size_t endpointCount() const noexcept { return endpoints_.size(); }
    std::string const& address(std::size_t endpoint) const { return endpoints_[endpoint].address; }

    // A new connection on an endpoint, and its number: stopping ends it from now on.
    ConnectionId enter(std::weak_ptr<Recipient> recipient, std::size_t endpoint);
    // A connection whose opening is answered with 101 on an endpoint: it is the endpoint's
    // next connection in the ids of its messages (C of E.C.K), from the answer on, so that the
    // answer can name it; gives C. A connection whose answer is then not written whole keeps
    // its C unused, and its closed line names it.
    std::uint64_t connectionOrdinal(ConnectionId connection, std::size_t endpoint);
    // A connection that finished its opening handshake on an endpoint: from now on it can be
    // delivered to.
    void join(ConnectionId connection, std::size_t endpoint);
    // A connection that closed: its SURBs are forgotten and what was on its way to it alone is
    // dropped.
    void leave(ConnectionId connection, std::size_t endpoint);
    std::size_t connectionCount() const noexcept { return connections_.size(); }

    // The requests of a connection on an endpoint, decoded by its session, which reads the
    // next request at once either way. An answer is a response the session queues behind what
    // is queued already; a send or reply has none unless refused (what it sends is delivered
    // when it comes due, apart from the answer). A send or reply keeps `request`, the buffer
    // its message is a view into, for as long as a delivery of it waits.
    struct Answer {
        std::string bytes;
        std::string trace;
    };
    Answer selfAddress(ConnectionId from, std::size_t endpoint);
    std::optional<Answer> send(ConnectionId from, std::size_t endpoint, SendRequest const& send,
                               std::shared_ptr<MessageBuffer const> request);
    std::optional<Answer> reply(ConnectionId from, std::size_t endpoint, ReplyRequest const& reply,
                                std::shared_ptr<MessageBuffer const> request);
    // A request that is none (`raw` as read): an error response.
    Answer malformed(ConnectionId from, std::string_view raw, DecodeError const& error);
    // Faults (faults.hpp). An endpoint's apply to the connections that open on it from now on;
    // a connection's to it from its next message on (false: no such connection is open). An
    // empty set clears them.
    FaultSet const& endpointFaults(std::size_t endpoint) const {
        return endpoints_[endpoint].faults;
    }
    void setEndpointFaults(std::size_t endpoint, FaultSet faults) {
        endpoints_[endpoint].faults = std::move(faults);
    }
    bool setConnectionFaults(ConnectionId connection, FaultSet faults);

    // Drops every delivery on its way (each one a `pending` event) and ends every connection.
    void stop();

    // What a test changes while the network runs (see steering.hpp; the caller checks the
    // arguments and writes the events). The model: for every request read from now on.
    void setModel(DelayDistribution latency, double lossPercent);
    // A link's own settings (one direction; from == to: self-sends); an empty one follows the
    // model again.
    struct Link {
        std::optional<DelayDistribution> latency;
        std::optional<double> loss;
        std::optional<bool> down;
        bool empty() const noexcept { return !latency && !loss && !down; }
    };
    // False, with nothing changed, when a link not set yet would pass the memory budget (see
    // linkCharge); a change of one set already, or a link cleared, always goes.
    bool setLink(std::size_t from, std::size_t to, Link const& link);
    Budget const& budget() const noexcept { return budget_; }
    Link const* link(std::size_t from, std::size_t to) const noexcept;
    // Those with settings of their own, by (from, to), with them.
    template <class Each> void forEachLink(Each&& each) const {
        for (auto const& [fromTo, link] : links_)
            each(fromTo.first, fromTo.second, link);
    }
    // Down: every connection on it is closed (1001, "endpoint down"), and what comes due
    // there finds nobody. The caller stops and starts its listening.
    void setEndpointUp(std::size_t endpoint, bool up);
    bool endpointUp(std::size_t endpoint) const noexcept { return endpoints_[endpoint].up; }
    // The connections that have joined an endpoint, in increasing order.
    std::vector<ConnectionId> connectionsOn(std::size_t endpoint) const;
    // The name a connection's client gave it in the opening (?name=NAME).
    void nameConnection(ConnectionId connection, std::string name);
    // The named connections that have joined an endpoint, by number.
    std::vector<std::pair<ConnectionId, std::string>> connectionNames() const;
    // An open connection (its opening included), or nothing.
    std::shared_ptr<Recipient> recipient(ConnectionId connection) const;
    DeliveryScheduler& scheduler() noexcept { return scheduler_; }
    DeliveryScheduler const& scheduler() const noexcept { return scheduler_; }
    void setHeld(bool held);
    // What an advance of the manual clock did with the deliveries that came due: the ids
    // handed over, in order (once each, whatever the number of its recipients), and those
    // dropped on the way with why (their recipient gone, or refused for the memory budget).
    struct Advance {
        std::vector<MessageId> handedOver;
        std::vector<std::pair<MessageId, std::string>> dropped;
    };
    // Moves the manual clock to `to`, handing over what comes due on the way.
    Advance advance(NetworkClock::Time to);
    // Requests half read and messages waiting in write queues, and under the real clock and
    // not held, deliveries on their way.
    std::size_t inFlight() const;

private:
    struct Endpoint {
        std::string address;
        std::unordered_map<ConnectionId, std::weak_ptr<Recipient>> connections;
        std::uint64_t opened = 0; // connections that completed their opening on it
        bool up = true;
        FaultSet faults; // for the connections that open on it
    };
    struct Connection {
        std::weak_ptr<Recipient> recipient;
        std::size_t endpoint = 0;
        std::uint64_t ordinal = 0; // C of its messages' ids: 0 until its 101 answer
        std::uint64_t sends = 0;   // K of its last send request's id
        std::string name;          // given by its client in the opening (?name=), or none
    };
    // The one way a send and a reply make their delivery: `body`, a view into `buffer`,
    // received on endpoint `to` (by `connection` alone, when given) after `delay`, with a
    // SURB when one was issued; `sender` says in the trace who it is from ("from", "reply
    // from"; nothing for a self-send).
    struct Path {
        std::size_t from = 0; // endpoints, from 0
        std::size_t to = 0;
        std::optional<ConnectionId> connection;
    };
    void post(ConnectionId from, MessageId const& id, Path const& path,
              std::chrono::nanoseconds delay, std::optional<std::string> const& surb,
              std::string_view body, std::shared_ptr<MessageBuffer const> buffer,
              char const* sender);
    // The model for the link `from` to `to` (endpoints from 0): the network's, or one made
    // in `scratch` from the link's own settings and the model.
    DeliveryModel const& modelFor(std::size_t from, std::size_t to,
                                  std::optional<DeliveryModel>& scratch) const;
    // The delay of message `id`, traced with its route (`route()` names it); nothing when it
    // is lost.
    template <class Route>
    std::optional<std::chrono::nanoseconds>
    drawFate(ConnectionId from, MessageId const& id, std::size_t fromEndpoint,
             std::size_t toEndpoint, DeliveryModel const& model, Route const& route);
    Answer error(ConnectionId from, std::string_view text, MessageId const& id = {});
    // What a delivery that reaches no connection says: a trace line and a `dropped` event.
    void dropped(Delivery const& delivery, std::string_view reason);
    // Under an advance of the manual clock, what became of a due delivery.
    void handedOver(MessageId const& id);
    void droppedDue(MessageId const& id, std::string_view reason);
    void refused(Delivery const& delivery, ConnectionId to);
    bool restRefuses(bool issuesSurb, DeliveryModel const& model) const noexcept;
    // Hands the delivery over now, or to the scheduler for later.
    void dispatch(std::chrono::nanoseconds delay, Delivery&& delivery);
    void handOver(Delivery&& delivery);
    std::string connectionName(ConnectionId connection, std::size_t endpoint) const;
    std::size_t endpointOf(std::string_view address) const; // endpointCount() when none

    std::shared_ptr<Host> host_;
    Options const& options_;
    Log const& log_;
    Budget& budget_;
    std::vector<Endpoint> endpoints_;
    std::unordered_map<ConnectionId, Connection> connections_; // all that are open
    ConnectionId nextId_ = 1;
    SurbRegistry surbs_;
    DeliveryModel model_;
    std::map<std::pair<std::size_t, std::size_t>, Link> links_; // by (from, to): those set
    Charge linksCharge_;                                        // what they hold
    std::unique_ptr<NetworkClock> clock_;
    DeliveryScheduler scheduler_;                  // after the clock it wakes on
    Advance* advancing_ = nullptr; // while the manual clock is advanced
};

} // namespace localclient
