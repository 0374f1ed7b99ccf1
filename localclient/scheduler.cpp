/*
 * Keeps waiting deliveries in one map sorted by due time, with two indexes of iterators into it,
 * and sets one clock wake-up for the earliest. Single deliveries leave through extract(), which
 * keeps the indexes in step with the map. When the wake-up fires, what is due is taken out, the
 * clock is armed for the rest, and only then are the handovers called.
 */
#include "localclient/scheduler.hpp"

#include <vector>

namespace localclient {

DeliveryScheduler::DeliveryScheduler(NetworkClock& clock, Handover handover)
    : clock_(clock), handover_(std::move(handover)) {}

void DeliveryScheduler::schedule(std::chrono::nanoseconds delay, Delivery delivery) {
    auto const now = clock_.now();
    // The id is copied into the key before the delivery is moved away. The growing next_ makes
    // each key unique, so the emplace below always inserts.
    Key const key{now + delay, delivery.id, next_++};
    delivery.sentAt = now;
    auto const it = queue_.emplace(key, std::move(delivery)).first;
    if (auto const& to = it->second.connection) bound_[*to].emplace(key.order, it);
    byId_.insert(it);
    // Armed for 50 ms, a delivery due at 80 leaves the wake-up alone and one due at 30 moves it
    // forward.
    if (!armedFor_ || key.due < *armedFor_) arm();
}

// The wake-up is left as it is: if it was set for a dropped delivery, fire() finds nothing due and
// arms for the next one.
void DeliveryScheduler::cancelFor(ConnectionId connection, Cancelled const& each) {
    auto it = bound_.find(connection);
    if (it == bound_.end()) return;
    // In the order they were due, so that what is told of them comes in that order too.
    Queue cancelled;
    // Moved out and erased first, because extract() would otherwise erase from the very map the
    // loop walks.
    auto const queued = std::move(it->second);
    bound_.erase(it);
    for (auto const& [order, delivery] : queued)
        cancelled.insert(extract(delivery));
    if (each)
        for (auto const& [key, delivery] : cancelled)
            each(delivery, key.due);
}

// Here the callback runs while the queue is still being walked, so it must not schedule or cancel.
void DeliveryScheduler::cancelAll(Cancelled const& each) {
    if (each)
        for (auto const& [key, delivery] : queue_)
            each(delivery, key.due);
    queue_.clear();
    bound_.clear();
    byId_.clear();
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
    auto [copy, end] = byId_.equal_range(id);
    if (copy == end) return false;
    auto it = *copy;
    // Copies of one id come in no useful order from the index, so the smallest key is searched
    // for.
    while (++copy != end)
        if ((*copy)->first < it->first) it = *copy;
    // Must be asked before take(), which invalidates the iterator.
    bool const first = it == queue_.begin();
    auto delivery = take(it);
    delivery.delay = clock_.now() - delivery.sentAt;
    if (first) arm();
    handover_(std::move(delivery));
    return true;
}

std::size_t DeliveryScheduler::IdHash::operator()(MessageId const& id) const noexcept {
    // Each part mixed in turn (the multipliers are odd, the shifts spread the high bits).
    std::uint64_t h = id.reply ? 0x9e3779b97f4a7c15U : 0;
    for (std::uint64_t const part : {id.endpoint, id.connection, id.send}) {
        h = (h ^ part) * 0xff51afd7ed558ccdU;
        h ^= h >> 33;
    }
    return static_cast<std::size_t>(h);
}

DeliveryScheduler::Queue::node_type DeliveryScheduler::extract(Queue::iterator it) {
    auto [copy, end] = byId_.equal_range(it->first.id);
    // Copies share an id, so only the entry holding this very iterator may go. This comes before
    // the queue's extract, as the index hashes through the iterator.
    while (copy != end && *copy != it)
        ++copy;
    if (copy != end) byId_.erase(copy);
    auto node = queue_.extract(it);
    if (auto const& to = node.mapped().connection)
        if (auto bound = bound_.find(*to); bound != bound_.end()) {
            bound->second.erase(node.key().order);
            if (bound->second.empty()) bound_.erase(bound);
        }
    return node;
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
        if (offSchedule) due.back().delay = now - due.back().sentAt;
    }
    // Armed before the handovers, so that a schedule() made inside one compares with the right due
    // time.
    arm();
    for (auto& delivery : due)
        handover_(std::move(delivery));
}

} // namespace localclient
