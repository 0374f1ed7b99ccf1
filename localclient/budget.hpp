// The memory budget: every byte a peer can make the server hold (request and queued message
// bytes, SURBs, unread bytes kept, and each connection's own fixed cost) is counted here, or
// set aside for it, against one limit for all connections together.
//
// It is cut in three when the server starts. The fixed cost of every connection the cap lets
// in is set aside first, so that an idle connection never takes message memory and a
// connection the cap admits always has its room. Of what remains, a reserve is kept for
// messages of at most 4 KiB; every other charge comes out of the rest. So a request of at most
// 4 KiB is served whenever the cap lets its connection in, whatever large messages hold.
#pragma once

#include <cstdint>
#include <string>

namespace localclient {

// A message whose buffer is no larger than this is small (its buffer's first block).
inline constexpr std::uint64_t smallMessageBytes = 4096;
// The share of the limit that only small messages may take: 1/32.
inline constexpr std::uint64_t smallMessageReserveShare = 32;
// The least reserve that serves a small request: its buffer and what its answer costs.
inline constexpr std::uint64_t smallestReserve = 2 * smallMessageBytes;
// What one connection costs besides its messages, from its opening to its end: its session,
// its WebSocket stream with the library's read and write buffers, its socket, its timers
// (measured over 2000 handshaken connections that made one request each: about 10 KiB each;
// rounded up). The kernel's socket buffers are not the process's memory and are not counted.
inline constexpr std::uint64_t connectionBytes = 12 * 1024;
// The largest request head of an opening (request line, header lines and the empty line).
inline constexpr std::uint64_t openingHeadBytes = 16 * 1024;
// What is set aside for each connection the cap lets in: its own cost, its request head while
// it opens, and the first block of the message buffer its read waits with (a read takes it
// before any byte arrives; it is counted with the messages, as the buffer grows from it).
inline constexpr std::uint64_t connectionFixedShare = connectionBytes + openingHeadBytes;
inline constexpr std::uint64_t connectionShare = connectionFixedShare + smallMessageBytes;
// The connections' share takes at most this part of the limit: a half.
inline constexpr std::uint64_t connectionShareDivisor = 2;

// The most connections whose share fits in a limit of `limit` bytes.
constexpr std::uint64_t connectionsFitting(std::uint64_t limit) noexcept {
    return limit / connectionShareDivisor / connectionShare;
}
// The least limit that holds the share of `connections` (at least one) and the smallest
// reserve.
constexpr std::uint64_t smallestLimitFor(std::uint64_t connections) noexcept {
    std::uint64_t const forConnections =
        (connections == 0 ? 1 : connections) * connectionShare * connectionShareDivisor;
    std::uint64_t const forReserve = smallestReserve * smallMessageReserveShare;
    return forConnections > forReserve ? forConnections : forReserve;
}

struct Budget {
    std::uint64_t limit = 0;
    std::uint64_t setAside = 0; // for the connections (see connectionShare)
    std::uint64_t held = 0;     // by everything but the connections' fixed costs, which
                                // are set aside

    // For a budget of `limit` bytes whose cap lets in `connections` at most.
    static Budget of(std::uint64_t limit, std::uint64_t connections) noexcept {
        Budget budget;
        budget.limit = limit;
        budget.setAside = connections * connectionShare;
        if (budget.setAside > limit) budget.setAside = limit;
        return budget;
    }

    // What may be held besides the fixed costs: what is not set aside for them. The first
    // blocks of the connections' waiting reads are among it, set aside with the rest.
    std::uint64_t messages() const noexcept {
        auto const blocks = setAside / connectionShare * smallMessageBytes;
        return limit - setAside + blocks;
    }
    std::uint64_t reserve() const noexcept {
        auto const share = limit / smallMessageReserveShare;
        return share < limit - setAside ? share : limit - setAside;
    }
    // What every charge but a small message may use, the first blocks of every connection's
    // waiting read included (the reads that wait are not known): never the reserve.
    std::uint64_t rest() const noexcept { return limit - setAside - reserve(); }

    // Whether what is held passes what a message that holds `messageBytes` may use: all that
    // messages may use for a small one, the rest for a larger one.
    bool exceededFor(std::uint64_t messageBytes) const noexcept {
        return held > (messageBytes <= smallMessageBytes ? messages() : rest());
    }
    // Whether a charge that is not a small message's (a message waiting behind others, for
    // instance) is to be refused where it arises: the rest is taken.
    bool restTaken() const noexcept { return held > rest(); }
};

// Why a charge is refused, short enough for a close frame's reason:
// "out of memory budget (--max-memory N bytes)".
inline std::string outOfMemoryText(std::uint64_t limit) {
    return "out of memory budget (--max-memory " + std::to_string(limit) + " bytes)";
}

// The same, then how the budget is cut and what changes it, for the log, the events and error
// responses; `more` follows the short text ("... bytes) with messages waiting: ..."):
// "out of memory budget (--max-memory 67108864 bytes): 31457280 bytes of it are for messages
// over 4 KiB, once 33554432 are set aside for the 1024 connections the cap lets in and 2097152
// kept for messages of at most 4 KiB; raise --max-memory or lower --max-connections"
inline std::string outOfMemoryExplained(Budget const& budget, std::string const& more = {}) {
    return outOfMemoryText(budget.limit) + more + ": " + std::to_string(budget.rest()) +
           " bytes of it are for messages over 4 KiB, once " + std::to_string(budget.setAside) +
           " are set aside for the " + std::to_string(budget.setAside / connectionShare) +
           " connections the cap lets in and " + std::to_string(budget.reserve()) +
           " kept for messages of at most 4 KiB; raise --max-memory or lower --max-connections";
}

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
