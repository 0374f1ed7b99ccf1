// Whether bytes under way keep moving: a stretch of reading (a message under way) or of
// writing (a write pending) fails when no byte moves for a whole timeout, or when fewer than
// a minimum rate of bytes per second move over a window of that timeout. The windows follow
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

} // namespace localclient
