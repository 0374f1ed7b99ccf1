// The memory budget: every byte a peer can make the server hold (request and queued message
// bytes, SURBs, unread bytes kept, and each connection's own fixed cost) is counted here
// against one limit for all connections together. A share of it is kept for small messages,
// so that a request of a few bytes is still served when large ones have taken the rest.
#pragma once

#include <cstdint>

namespace localclient {

// A message whose buffer is no larger than this is small (its buffer's first block).
inline constexpr std::uint64_t smallMessageBytes = 4096;
// The share of the limit that only small messages may take: 1/32.
inline constexpr std::uint64_t smallMessageReserveShare = 32;
// What one connection costs besides its messages, from its opening to its end: its session,
// its WebSocket stream with the library's read and write buffers, its socket, its timers
// (measured over 2000 handshaken connections that made one request each: about 10 KiB each;
// rounded up). The kernel's socket buffers are not the process's memory and are not counted.
inline constexpr std::uint64_t connectionBytes = 12 * 1024;

struct Budget {
    std::uint64_t limit = 0;
    std::uint64_t held = 0;

    std::uint64_t reserve() const noexcept { return limit / smallMessageReserveShare; }
    // Whether what is held passes what a message that holds `messageBytes` may use: all of
    // the limit for a small one, the limit less the reserve for a larger one.
    bool exceededFor(std::uint64_t messageBytes) const noexcept {
        return held > (messageBytes <= smallMessageBytes ? limit : limit - reserve());
    }
};

// A share of the budget that follows its owner and is given back when the owner goes.
class Charge {
public:
    Charge() noexcept = default;
    explicit Charge(Budget* budget) noexcept : budget_(budget) {}
    Charge(Charge const&) = delete;
    Charge& operator=(Charge const&) = delete;
    Charge(Charge&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    Charge& operator=(Charge&& other) noexcept {
        if (this != &other) {
            set(0);
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    ~Charge() { set(0); }

    // Counts exactly `bytes` for the owner from now on.
    void set(std::uint64_t bytes) noexcept {
        if (budget_ == nullptr) return;
        budget_->held = budget_->held - bytes_ + bytes;
        bytes_ = bytes;
    }
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    Budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

} // namespace localclient
