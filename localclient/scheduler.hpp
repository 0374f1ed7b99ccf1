// The owner of every delivery that waits for its delay. It keeps them in the order of their
// delivery times (ties in the order they were scheduled) under one timer, hands each over when
// its time comes, and can cancel those bound for one connection, or all of them at once.
#pragma once

#include "localclient/message_id.hpp"
#include "localclient/outgoing.hpp"
#include "localclient/surb_registry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace localclient {

// A received message on its way: to one connection (the answer to a send to the own address,
// a reply through a SURB), or to whoever is connected to an endpoint when it arrives.
struct Delivery {
    std::optional<ConnectionId> connection;
    std::size_t endpoint = 0;
    ConnectionId from = 0;
    MessageId id;                      // the message's id, which all its copies share
    std::chrono::nanoseconds delay{0}; // the delay drawn for it
    Outgoing message;
};

class DeliveryScheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Handover = std::function<void(Delivery&&)>;
    // Shown each delivery a cancel drops, with the time it was due.
    using Cancelled = std::function<void(Delivery const&, Clock::time_point due)>;

    DeliveryScheduler(boost::asio::io_context& ioc, Handover handover);
    ~DeliveryScheduler();
    DeliveryScheduler(DeliveryScheduler const&) = delete;
    DeliveryScheduler& operator=(DeliveryScheduler const&) = delete;

    void schedule(Clock::duration delay, Delivery delivery);
    // Drops the deliveries bound for this connection (their memory goes back at once).
    void cancelFor(ConnectionId connection, Cancelled const& each = {});
    // Drops every pending delivery and stops the timer.
    void cancelAll(Cancelled const& each = {});

    std::size_t pending() const noexcept { return queue_.size(); }

private:
    using Key = std::pair<Clock::time_point, std::uint64_t>; // delivery time, then order
    void arm();
    void fire();

    boost::asio::steady_timer timer_;
    Handover handover_;
    std::map<Key, Delivery> queue_;
    std::unordered_map<ConnectionId, std::unordered_map<std::uint64_t, Clock::time_point>> bound_;
    std::uint64_t next_ = 0;
    std::optional<Clock::time_point> armedFor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for the timer's handler
};

} // namespace localclient
