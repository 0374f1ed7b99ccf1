// The network in the box: its endpoints and their addresses, who is connected to which, the
// reply SURBs in circulation, and the deliveries on their way. A session hands it each request
// and gets back what to do next; the network delivers received messages to the sessions they
// are for, now or when their delay has passed.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/codec.hpp"
#include "localclient/latency.hpp"
#include "localclient/log.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/options.hpp"
#include "localclient/scheduler.hpp"
#include "localclient/surb_registry.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace localclient {

class Session;

class Network {
public:
    // Throws std::runtime_error when the options name an address that is not one.
    Network(boost::asio::io_context& ioc, Options options, Log log);
    Network(Network const&) = delete;
    Network& operator=(Network const&) = delete;

    Options const& options() const noexcept { return options_; }
    Log const& log() const noexcept { return log_; }
    Budget& budget() noexcept { return budget_; }
    DeliveryModel const& model() const noexcept { return model_; }

    std::size_t endpointCount() const noexcept { return endpoints_.size(); }
    std::string const& address(std::size_t endpoint) const { return endpoints_[endpoint].address; }

    // A new connection, and its number: stopping ends it from now on.
    ConnectionId enter(std::weak_ptr<Session> session);
    // A connection whose opening is answered with 101 on an endpoint: it is the endpoint's
    // next connection in the ids of its messages (C of E.C.K), from the answer on, so that the
    // answer can name it; gives C. A connection whose answer is then not written whole keeps
    // its C unused, and its closed line names it.
    std::uint64_t number(ConnectionId connection, std::size_t endpoint);
    // A connection that finished its opening handshake on an endpoint: from now on it can be
    // delivered to.
    void join(ConnectionId connection, std::size_t endpoint);
    // A connection that closed: its SURBs are forgotten and what was on its way to it alone is
    // dropped.
    void leave(ConnectionId connection, std::size_t endpoint);
    std::size_t connectionCount() const noexcept { return connections_.size(); }

    // What a session does after a request; either way it reads the next request at once
    // (what it sends is delivered when it comes due, apart from the decision).
    struct Answer { // queues this response for writing, behind what is queued already
        std::string bytes;
        std::string trace;
    };
    struct ReadOn {}; // nothing to answer
    using Decision = std::variant<Answer, ReadOn>;

    Decision handle(ConnectionId from, std::size_t endpoint,
                    std::shared_ptr<MessageBuffer const> request);

    // Drops every delivery on its way (each one a `pending` event) and ends every connection.
    void stop();

private:
    struct Endpoint {
        std::string address;
        std::unordered_map<ConnectionId, std::weak_ptr<Session>> connections;
        std::uint64_t opened = 0; // connections that completed their opening on it
    };
    struct Connection {
        std::weak_ptr<Session> session;
        std::uint64_t ordinal = 0; // C of its messages' ids: 0 until its 101 answer
        std::uint64_t sends = 0;   // K of its last send request's id
    };
    Decision send(ConnectionId from, std::size_t endpoint, SendRequest const& request,
                  std::shared_ptr<MessageBuffer const> buffer);
    Decision reply(ConnectionId from, std::size_t endpoint, ReplyRequest const& request,
                   std::shared_ptr<MessageBuffer const> buffer);
    // The delay of message `id`, traced with its route (`route()` names it); nothing when it
    // is lost.
    template <class Route>
    std::optional<std::chrono::nanoseconds> drawFate(ConnectionId from, MessageId const& id,
                                                     Route const& route);
    Answer error(ConnectionId from, std::string_view text, MessageId const& id = {});
    // What a delivery that reaches no connection says: a trace line and a `dropped` event.
    void dropped(Delivery const& delivery, std::string_view reason);
    bool restRefuses(bool issuesSurb) const noexcept;
    // Hands the delivery over now, or to the scheduler for later.
    void dispatch(std::chrono::nanoseconds delay, Delivery delivery);
    void handOver(Delivery&& delivery);
    std::string connectionName(ConnectionId connection, std::size_t endpoint) const;
    std::size_t endpointOf(std::string_view address) const; // endpointCount() when none

    Options options_;
    Log log_;
    Budget budget_;
    std::vector<Endpoint> endpoints_;
    std::unordered_map<ConnectionId, Connection> connections_; // all that are open
    ConnectionId nextId_ = 1;
    SurbRegistry surbs_;
    DeliveryModel model_;
    DeliveryScheduler scheduler_;
};

} // namespace localclient
