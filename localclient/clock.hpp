// The network's clock: what delays are measured on. The real one is the machine's steady clock;
// the manual one starts at 0 and stands still until a test moves it. The scheduler asks a clock
// two things: the time now, and to be woken once at a given time (a later request replaces
// the earlier one). The timeouts that protect the server never use it: they stay on the
// machine's clock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace localclient {

class NetworkClock {
public:
    // Nanoseconds since the clock's own start (the real one: the steady clock's epoch).
    using Time = std::chrono::nanoseconds;
    using Wake = std::function<void()>;

    virtual ~NetworkClock() = default;
    virtual Time now() const = 0;
    // Calls `wake` once at `at` or soon after (at once when it is past), on the clock's
    // thread; replaces the wake-up asked for before.
    virtual void wakeAt(Time at, Wake wake) = 0;
    virtual void cancel() = 0;
    virtual bool manual() const noexcept = 0;
};

class RealClock final : public NetworkClock {
public:
    explicit RealClock(boost::asio::io_context& ioc);
    ~RealClock() override;

    Time now() const override;
    void wakeAt(Time at, Wake wake) override;
    void cancel() override;
    bool manual() const noexcept override { return false; }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for the timer's handler
};

// Moves only when told: advancing steps through each wake-up asked for on the way (the clock
// reads that time while it is called), then stands at the new time. It reads at most `limit`
// (100,000 days), so that its time and every due time on it (at most a day later) fit in its
// count of nanoseconds: an advance past it is the caller's to refuse.
class ManualClock final : public NetworkClock {
public:
    static constexpr Time limit = std::chrono::hours(24) * 100000;
    static_assert(limit.count() < Time::max().count() - Time(std::chrono::hours(48)).count());

    Time now() const override { return now_; }
    void wakeAt(Time at, Wake wake) override;
    void cancel() override;
    bool manual() const noexcept override { return true; }

    void advanceTo(Time to);

private:
    Time now_{0};
    std::optional<Time> at_;
    Wake wake_;
};

// The clock --clock names.
std::unique_ptr<NetworkClock> makeClock(boost::asio::io_context& ioc, bool manual);

} // namespace localclient
