#include "localclient/scheduler.hpp"

#include <vector>

namespace localclient {

DeliveryScheduler::DeliveryScheduler(boost::asio::io_context& ioc, Handover handover)
    : timer_(ioc), handover_(std::move(handover)) {}

DeliveryScheduler::~DeliveryScheduler() {
    *alive_ = false;
}

void DeliveryScheduler::schedule(Clock::duration delay, Delivery delivery) {
    Key const key{Clock::now() + delay, next_++};
    if (delivery.connection) bound_[*delivery.connection].emplace(key.second, key.first);
    queue_.emplace(key, std::move(delivery));
    if (!armedFor_ || key.first < *armedFor_) arm();
}

void DeliveryScheduler::cancelFor(ConnectionId connection, Cancelled const& each) {
    auto it = bound_.find(connection);
    if (it == bound_.end()) return;
    // In the order they were due, so that what is told of them comes in that order too.
    std::map<Key, Delivery> cancelled;
    for (auto const& [order, due] : it->second)
        if (auto node = queue_.extract(Key{due, order})) cancelled.insert(std::move(node));
    bound_.erase(it);
    if (each)
        for (auto const& [key, delivery] : cancelled)
            each(delivery, key.first);
}

void DeliveryScheduler::cancelAll(Cancelled const& each) {
    if (each)
        for (auto const& [key, delivery] : queue_)
            each(delivery, key.first);
    queue_.clear();
    bound_.clear();
    armedFor_.reset();
    timer_.cancel();
}

void DeliveryScheduler::arm() {
    if (queue_.empty()) {
        armedFor_.reset();
        timer_.cancel();
        return;
    }
    auto const due = queue_.begin()->first.first;
    armedFor_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        auto const live = alive.lock();
        if (ec || !live || !*live) return;
        fire();
    });
}

void DeliveryScheduler::fire() {
    armedFor_.reset();
    // Everything due is taken out first: a handover may cancel or schedule others.
    std::vector<Delivery> due;
    auto const now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
        auto node = queue_.extract(queue_.begin());
        if (auto const& to = node.mapped().connection) {
            auto bound = bound_.find(*to);
            bound->second.erase(node.key().second);
            if (bound->second.empty()) bound_.erase(bound);
        }
        due.push_back(std::move(node.mapped()));
    }
    if (!queue_.empty()) arm();
    for (auto& delivery : due)
        handover_(std::move(delivery));
}

} // namespace localclient
