/*
 * Both clocks hold one pending wake-up at a time: the real one hands it to an asio timer, the
 * manual one keeps it until advanceTo reaches its time.
 */
#include "localclient/clock.hpp"

#include <algorithm>
#include <utility>

namespace localclient {

RealClock::RealClock(boost::asio::io_context& ioc) : timer_(ioc) {}

RealClock::~RealClock() {
    *alive_ = false;
}

RealClock::Time RealClock::now() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void RealClock::wakeAt(Time at, Wake wake) {
    // Setting a new expiry cancels a pending wait, whose handler then gets an error code and
    // returns without waking.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at)));
    timer_.async_wait([wake = std::move(wake),
                       alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        // The handler may run after the clock is destroyed, so it checks this flag and captures no
        // `this`.
        auto const live = alive.lock();
        if (ec || !live || !*live) return;
        wake();
    });
}

void RealClock::cancel() {
    timer_.cancel();
}

void ManualClock::wakeAt(Time at, Wake wake) {
    at_ = at;
    wake_ = std::move(wake);
}

void ManualClock::cancel() {
    at_.reset();
    wake_ = nullptr;
}

void ManualClock::advanceTo(Time to) {
    to = std::min(to, limit);
    // Each wake-up may ask for the next one: the loop follows them up to the new time.
    while (at_ && *at_ <= to) {
        // Time never runs backwards: with now_ at 10, a wake-up asked for at 5 runs at 10.
        if (*at_ > now_) now_ = *at_;
        // Both fields are emptied before the call, so that a wakeAt made inside wake survives for
        // the next turn.
        at_.reset();
        auto wake = std::exchange(wake_, nullptr);
        if (wake) wake();
    }
    if (to > now_) now_ = to;
}

std::unique_ptr<NetworkClock> makeClock(boost::asio::io_context& ioc, bool manual) {
    if (manual) return std::make_unique<ManualClock>();
    return std::make_unique<RealClock>(ioc);
}

} // namespace localclient
