// The owner of every delivery that waits for its delay. It keeps them in the order of their
// due times on the network's clock (ties by message id) under one wake-up of that clock, hands
// each over when its time comes, and can cancel those bound for one connection, or all of them
// at once. Held, it keeps what comes due until it is released; a delivery can also be handed
// over at once, whatever its due time, found by its message's id in constant time however many
// wait.
#pragma once

#include "localclient/clock.hpp"
#include "localclient/message_id.hpp"
#include "localclient/outgoing.hpp"
#include "localclient/surb_registry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace localclient {

// A received message on its way: to one connection (the answer to a send to the own address,
// a reply through a SURB), or to whoever is connected to an endpoint when it arrives.
struct Delivery {
    std::optional<ConnectionId> connection;
    std::size_t endpoint = 0;     // the endpoint it goes to (from 0)
    std::size_t fromEndpoint = 0; // the endpoint it was sent from (from 0)
    ConnectionId from = 0;
    MessageId id; // the message's id, which all its copies share
    // The delay drawn for it; once handed over, the time it waited on the network's clock.
    std::chrono::nanoseconds delay{0};
    NetworkClock::Time sentAt{0}; // on the network's clock
    Outgoing message;
};

// Message ids in order of E, C, K as numbers, a reply after its message.
inline bool idBefore(MessageId const& a, MessageId const& b) noexcept {
    if (a.endpoint != b.endpoint) return a.endpoint < b.endpoint;
    if (a.connection != b.connection) return a.connection < b.connection;
    if (a.send != b.send) return a.send < b.send;
    return !a.reply && b.reply;
}

class DeliveryScheduler {
public:
    using Time = NetworkClock::Time;
    using Handover = std::function<void(Delivery&&)>;
    // Shown each delivery a cancel drops, with the time it was due.
    using Cancelled = std::function<void(Delivery const&, Time due)>;

    DeliveryScheduler(NetworkClock& clock, Handover handover);
    DeliveryScheduler(DeliveryScheduler const&) = delete;
    DeliveryScheduler& operator=(DeliveryScheduler const&) = delete;

    NetworkClock& clock() noexcept { return clock_; }
    void schedule(std::chrono::nanoseconds delay, Delivery delivery);
    // Drops the deliveries bound for this connection (their memory goes back at once).
    void cancelFor(ConnectionId connection, Cancelled const& each = {});
    // Drops every pending delivery and stops the clock's wake-up.
    void cancelAll(Cancelled const& each = {});

    std::size_t pending() const noexcept { return queue_.size(); }
    bool held() const noexcept { return held_; }
    // Held: what comes due is kept. Released: what was kept is handed over at once in due
    // order, then deliveries flow again.
    void setHeld(bool held);
    // Hands over the delivery of message `id` now (of its copies, the first due); false when
    // none is on its way.
    bool deliverNow(MessageId const& id);

    // Each delivery on its way with its due time, in due order.
    template <class Each> void forEach(Each&& each) const {
        for (auto const& [key, delivery] : queue_)
            each(delivery, key.due);
    }

private:
    struct Key {
        Time due;
        MessageId id;
        std::uint64_t order; // scheduling order, the last tie-breaker
        friend bool operator<(Key const& a, Key const& b) noexcept {
            if (a.due != b.due) return a.due < b.due;
            if (!(a.id == b.id)) return idBefore(a.id, b.id);
            return a.order < b.order;
        }
    };
    using Queue = std::map<Key, Delivery>;
    // Finds a queued delivery by its message's id (an index entry is the queue's iterator
    // alone: no copy of the id).
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(MessageId const& id) const noexcept;
        std::size_t operator()(Queue::iterator it) const noexcept { return (*this)(it->first.id); }
    };
    struct IdEqual {
        using is_transparent = void;
        static MessageId const& idOf(MessageId const& id) noexcept { return id; }
        static MessageId const& idOf(Queue::iterator it) noexcept { return it->first.id; }
        template <class A, class B> bool operator()(A const& a, B const& b) const noexcept {
            return idOf(a) == idOf(b);
        }
    };
    void arm();
    void fire();
    // Takes a delivery out of the queue and of every index.
    Queue::node_type extract(Queue::iterator it);
    Delivery take(Queue::iterator it) { return std::move(extract(it).mapped()); }
    // Hands over every delivery due by now (off its schedule: its delay becomes its wait).
    void handOverDue(bool offSchedule);

    NetworkClock& clock_;
    Handover handover_;
    Queue queue_;
    // The same deliveries by the connection they are bound for (by scheduling order), and by
    // their message's id (copies share it), in step with the queue.
    std::unordered_map<ConnectionId, std::unordered_map<std::uint64_t, Queue::iterator>> bound_;
    std::unordered_multiset<Queue::iterator, IdHash, IdEqual> byId_;
    std::uint64_t next_ = 0;
    std::optional<Time> armedFor_;
    bool held_ = false;
};

} // namespace localclient
