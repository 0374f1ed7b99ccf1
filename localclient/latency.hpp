// How the network treats each message: how long it takes (a delay drawn from a distribution)
// and whether it arrives at all (a loss rate). A message's fate is a pure function of the seed
// and the message's id (a counter-based draw: a keyed 64-bit mix of the id), so the same seed
// gives a message the same fate whatever other messages there are and in whatever order they
// come; addresses and SURBs never come from it.
#pragma once

#include "localclient/message_id.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localclient {

// Longest delay of any one delivery: a day, in milliseconds.
inline constexpr double maxLatencyMs = 24.0 * 3600.0 * 1000.0;
// Most mixes a message passes through with exp:MEAN,HOPS.
inline constexpr unsigned maxHops = 1000;

// fixed:MS, uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS; milliseconds.
struct DelayDistribution {
    enum class Kind { fixed, uniform, exponential };
    Kind kind = Kind::fixed;
    double first = 0;  // MS, MIN or MEAN
    double second = 0; // MAX (uniform)
    unsigned hops = 1; // exponential: the delay is the sum of this many draws

    bool isZero() const noexcept { return kind == Kind::fixed && first == 0; }
};

// The distribution as written on the command line, or the reason it is not one.
struct LatencyParse {
    std::optional<DelayDistribution> distribution;
    std::string error;
};
LatencyParse parseLatency(std::string_view text);

// A decimal number of milliseconds (or percent): digits with an optional fraction, no sign,
// no exponent. Nothing for anything else.
std::optional<double> parseDecimal(std::string_view text);

// "exp:5,3" style, as it would be given again (shortest decimals).
std::string describeLatency(DelayDistribution const& distribution);

// "12.5" for 12.5, "3" for 3, "86400000" for 8.64e7: the shortest decimals that parse back
// to the same value.
std::string formatDecimal(double value);

// A drawn delay in milliseconds to the microsecond: "106.631".
std::string formatMilliseconds(std::chrono::nanoseconds delay);

class DeliveryModel {
public:
    DeliveryModel(DelayDistribution latency, double lossPercent, std::uint64_t seed);

    // Whether any delivery can be delayed or dropped at all.
    bool delays() const noexcept { return !latency_.isZero(); }
    bool drops() const noexcept { return lossPercent_ > 0; }

    // A message's fate: whether it is lost and, when not, its delay. The same for the same
    // seed and id, every time.
    struct Fate {
        bool dropped = false;
        std::chrono::nanoseconds delay{0};
    };
    Fate draw(MessageId const& id) const;

    DelayDistribution const& latency() const noexcept { return latency_; }
    double lossPercent() const noexcept { return lossPercent_; }
    std::uint64_t seed() const noexcept { return seed_; }

private:
    DelayDistribution latency_;
    double lossPercent_;
    std::uint64_t seed_;
};

// The counter-based generator behind the fates: the n-th 64-bit word of the stream that `key`
// names (splitmix64's finaliser over key + (n + 1) times the golden ratio: the (n + 1)-th
// output of splitmix64 seeded with the key), and the uniform in [0, 1) its top 53 bits make.
std::uint64_t mixWord(std::uint64_t key, std::uint64_t n) noexcept;
double uniformOf(std::uint64_t word) noexcept;
// The stream's key for one message under one seed.
std::uint64_t fateKey(std::uint64_t seed, MessageId const& id) noexcept;

} // namespace localclient
