// How the network treats each delivery: how long it takes (a delay drawn from a distribution)
// and whether it arrives at all (a loss rate). The draws come from a seeded PRNG, so that the
// same seed with the same traffic gives the same delays and drops; addresses and SURBs never
// come from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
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

    // One delivery's fate, drawn in a fixed order (loss first, then the delay) so that runs
    // with the same seed and traffic repeat exactly.
    struct Fate {
        bool dropped = false;
        std::chrono::nanoseconds delay{0};
    };
    Fate draw();

    DelayDistribution const& latency() const noexcept { return latency_; }
    double lossPercent() const noexcept { return lossPercent_; }
    std::uint64_t seed() const noexcept { return seed_; }

private:
    double drawDelayMs();

    DelayDistribution latency_;
    double lossPercent_;
    std::uint64_t seed_;
    std::mt19937_64 random_;
};

} // namespace localclient
