// Whether bytes under way keep moving: a stretch of reading (a message under way) fails when
// no byte moves for a whole timeout, or when fewer than a minimum rate of bytes per second move
// over a window of that timeout (writes are judged by Uptake, below). The windows follow
// one another from the start of the stretch. Free of sockets and timers: its owner says when
// bytes move and asks when to look again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace localclient {

class Pace {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { moving, stalled, slow };

    Pace() noexcept = default;
    // minRate in bytes per second; 0: no minimum, only the timeout.
    Pace(std::chrono::seconds timeout, std::uint64_t minRate) noexcept
        : timeout_(timeout), required_(minimumPerWindow(timeout, minRate)) {}

    // A stretch begins at `now`, with `total` bytes moved so far (a running count).
    void start(Clock::time_point now, std::uint64_t total) noexcept {
        windowStart_ = last_ = now;
        windowBase_ = total_ = total;
    }
    // The running count at `now`.
    void moved(Clock::time_point now, std::uint64_t total) noexcept {
        if (total == total_) return;
        total_ = total;
        last_ = now;
    }

    // At or after nextCheck(): whether the stretch still moves. A window that has ended and
    // moved enough gives way to the next one.
    Verdict check(Clock::time_point now) noexcept {
        if (now - last_ >= timeout_) return Verdict::stalled;
        if (now - windowStart_ >= timeout_) {
            if (total_ - windowBase_ < required_) return Verdict::slow;
            windowStart_ = now;
            windowBase_ = total_;
        }
        return Verdict::moving;
    }
    Clock::time_point nextCheck() const noexcept {
        return std::min(last_, windowStart_) + timeout_;
    }

    // Bytes moved in the window under way.
    std::uint64_t windowBytes() const noexcept { return total_ - windowBase_; }
    // How long the window under way has lasted at `now`.
    Clock::duration windowLength(Clock::time_point now) const noexcept {
        return now - windowStart_;
    }

private:
    static std::uint64_t minimumPerWindow(std::chrono::seconds timeout,
                                          std::uint64_t minRate) noexcept {
        auto const seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
        if (seconds != 0 && minRate > std::numeric_limits<std::uint64_t>::max() / seconds)
            return std::numeric_limits<std::uint64_t>::max();
        return minRate * seconds;
    }

    std::chrono::seconds timeout_{30};
    std::uint64_t required_ = 0;
    Clock::time_point windowStart_{};
    Clock::time_point last_{};
    std::uint64_t windowBase_ = 0;
    std::uint64_t total_ = 0;
};

// Whether a peer takes what is written to it at a minimum rate, judged by a running balance
// rather than window by window, so that the bytes a reader takes in lumps (its reads; TCP's
// window reopening in steps when only the send queue tells) are judged over enough of them.
// The balance gains what the peer took and loses the minimum rate's worth of every second; it
// keeps at most half a timeout's worth of credit, and once the stretch has lasted a timeout it
// fails when it is half a timeout's worth short. So a peer that keeps at or above the rate is
// never failed as long as its lumps are at most half `minRate` x `timeout` bytes; one at half
// the rate fails at about one timeout, one at 80 % within three; and one that takes nothing
// for a timeout is stalled. Free of sockets and timers: its owner samples the running count,
// the first sample of a stretch giving its base (so a write that is over before the first
// sample costs none).
class Uptake {
public:
    using Clock = std::chrono::steady_clock;
    using Verdict = Pace::Verdict;

    Uptake() noexcept = default;
    // minRate in bytes per second; 0: no minimum, only the timeout.
    Uptake(std::chrono::seconds timeout, std::uint64_t minRate) noexcept
        : timeout_(timeout), rate_(minRate),
          allowance_(static_cast<double>(minRate) *
                     static_cast<double>(std::max<std::int64_t>(timeout.count(), 0)) / 2) {}

    // A stretch begins at `now`.
    void start(Clock::time_point now) noexcept {
        start_ = last_ = sampled_ = now;
        primed_ = false;
        balance_ = 0;
    }
    // The running count of bytes taken at `now`; the first one of a stretch is its base.
    void moved(Clock::time_point now, std::uint64_t total) noexcept {
        if (now < sampled_) now = sampled_;
        if (!primed_) {
            primed_ = true;
            base_ = total_ = total;
            sampled_ = now; // what moved before the first sample is not known: nothing
            return;
        }
        double const seconds = std::chrono::duration<double>(now - sampled_).count();
        sampled_ = now;
        double const taken = total > total_ ? static_cast<double>(total - total_) : 0.0;
        balance_ = std::min(balance_ + taken - seconds * static_cast<double>(rate_), allowance_);
        if (total > total_) {
            total_ = total;
            last_ = now;
        }
    }

    // After moved(now, ...): whether the stretch still moves.
    Verdict check(Clock::time_point now) const noexcept {
        if (now - last_ >= timeout_) return Verdict::stalled;
        if (rate_ != 0 && now - start_ >= timeout_ && balance_ < -allowance_) return Verdict::slow;
        return Verdict::moving;
    }

    // Bytes taken since the stretch began, and how long ago it began.
    std::uint64_t stretchBytes() const noexcept { return total_ - base_; }
    Clock::duration stretchLength(Clock::time_point now) const noexcept { return now - start_; }

private:
    std::chrono::seconds timeout_{30};
    std::uint64_t rate_ = 0;
    double allowance_ = 0; // the credit kept at most, and the shortfall allowed at most
    double balance_ = 0;
    Clock::time_point start_{};
    Clock::time_point last_{};
    Clock::time_point sampled_{};
    bool primed_ = false;
    std::uint64_t base_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace localclient
