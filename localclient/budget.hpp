// The memory budget: every byte a peer can make the server hold (request and queued message
// bytes, SURBs) is counted here against one limit for all connections together.
#pragma once

#include <cstdint>

namespace localclient {

struct Budget {
    std::uint64_t limit = 0;
    std::uint64_t held = 0;

    bool exceeded() const noexcept { return held > limit; }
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
