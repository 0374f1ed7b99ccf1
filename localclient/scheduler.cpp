/*
 * Keeps waiting deliveries in two indexes that must stay in step: queue_ sorts them by due time,
 * and bound_ lists, per connection, the keys of those that name one, so cancelling for a
 * connection needs no search of the queue. schedule() fills both, and take() removes from both.
 * The clock is armed for the front of the queue; its wake-up runs fire(), which hands over what is
 * due and arms for the next.
 */
#include "localclient/scheduler.hpp"

#include <vector>

namespace localclient {

DeliveryScheduler::DeliveryScheduler(NetworkClock& clock, Handover handover)
    : clock_(clock), handover_(std::move(handover)) {}

void DeliveryScheduler::schedule(std::chrono::nanoseconds delay, Delivery delivery) {
    auto const now = clock_.now();
    Key const key{now + delay, delivery.id, next_++};
    delivery.sentAt = now;
    if (delivery.connection) bound_[*delivery.connection].emplace(key.order, key);
    queue_.emplace(key, std::move(delivery));
    // With a wake-up armed for 50 ms, a delivery due at 80 ms leaves it alone and one due at 30 ms
    // replaces it.
    if (!armedFor_ || key.due < *armedFor_) arm();
}

void DeliveryScheduler::cancelFor(ConnectionId connection, Cancelled const& each) {
    auto it = bound_.find(connection);
    if (it == bound_.end()) return;
    // In the order they were due, so that what is told of them comes in that order too.
    Queue cancelled;
    for (auto const& [order, key] : it->second)
        if (auto node = queue_.extract(key)) cancelled.insert(std::move(node));
    // The wake-up stays armed even if its delivery was dropped: fire() copes with nothing being
    // due and arms for the new front.
    bound_.erase(it);
    if (each)
        for (auto const& [key, delivery] : cancelled)
            each(delivery, key.due);
}

void DeliveryScheduler::cancelAll(Cancelled const& each) {
    if (each)
        for (auto const& [key, delivery] : queue_)
            each(delivery, key.due);
    queue_.clear();
    bound_.clear();
    armedFor_.reset();
    clock_.cancel();
}

void DeliveryScheduler::setHeld(bool held) {
    if (held == held_) return;
    held_ = held;
    if (held) {
        armedFor_.reset();
        clock_.cancel();
        return;
    }
    handOverDue(true);
}

bool DeliveryScheduler::deliverNow(MessageId const& id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!(it->first.id == id)) continue;
        // Asked before take() removes the entry, because begin() may change then.
        bool const first = it == queue_.begin();
        auto delivery = take(it);
        delivery.delay = clock_.now() - delivery.sentAt;
        if (first) arm();
        handover_(std::move(delivery));
        return true;
    }
    return false;
}

Delivery DeliveryScheduler::take(Queue::iterator it) {
    auto node = queue_.extract(it);
    if (auto const& to = node.mapped().connection) {
        auto bound = bound_.find(*to);
        bound->second.erase(node.key().order);
        if (bound->second.empty()) bound_.erase(bound);
    }
    return std::move(node.mapped());
}

void DeliveryScheduler::arm() {
    if (queue_.empty() || held_) {
        armedFor_.reset();
        clock_.cancel();
        return;
    }
    auto const due = queue_.begin()->first.due;
    armedFor_ = due;
    clock_.wakeAt(due, [this] { fire(); });
}

void DeliveryScheduler::fire() {
    armedFor_.reset();
    if (held_) return;
    handOverDue(false);
}

void DeliveryScheduler::handOverDue(bool offSchedule) {
    // Everything due is taken out first: a handover may cancel or schedule others.
    std::vector<Delivery> due;
    auto const now = clock_.now();
    while (!queue_.empty() && queue_.begin()->first.due <= now) {
        due.push_back(take(queue_.begin()));
        // A delivery with a 50 ms delay, released 80 ms after it was sent, reports 80 ms.
        if (offSchedule) due.back().delay = now - due.back().sentAt;
    }
    // Armed before the handovers, so that a schedule() made from one compares against the wake-up
    // for what is left.
    arm();
    for (auto& delivery : due)
        handover_(std::move(delivery));
}

} // namespace localclient
