/*
 * Turns the text of a delay distribution into numbers and back, and decides from a seed and a
 * message id whether a message is lost and how long it takes. parseLatency cuts the text at its
 * separators and hands the numbers to parseDecimal; describeLatency writes the result in the same
 * form. For a draw, fateKey folds the seed and the id into a key, mixWord makes numbered words
 * from that key, and uniformOf scales a word to [0, 1). No generator state is kept between draws,
 * so their order does not matter.
 */
#include "localclient/latency.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace localclient {

// The digit checks come before from_chars because from_chars alone would also take "-1", "1e5" or
// "inf". Both sides of a point need digits, so "2." and ".5" are refused.
std::optional<double> parseDecimal(std::string_view text) {
    auto const dot = text.find('.');
    auto const whole = text.substr(0, dot);
    auto const fraction = dot == text.npos ? std::string_view{} : text.substr(dot + 1);
    auto digitsOnly = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digitsOnly(whole) || !digitsOnly(fraction) ||
        (dot != text.npos && fraction.empty()))
        return std::nullopt;
    double value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still fail here: a number too large for a double sets ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string formatDecimal(double value) {
    // The shortest decimals that read back as the same number, never an exponent: what is
    // logged can be given again.
    char text[400];
    // Fixed notation of the largest double has 309 digits before the point, which the buffer
    // holds.
    auto const [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(text, end) : std::to_string(value);
}

std::string formatMilliseconds(std::chrono::nanoseconds delay) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(delay.count()) / 1e6);
    return text;
}

namespace {

// A delay of the distribution, or why it is not one: its form, or its range.
std::optional<double> parseMs(std::string_view text, std::string& why) {
    auto const value = parseDecimal(text);
    if (!value)
        why = "invalid delay " + std::string(text) +
              " (milliseconds: digits with an optional decimal point such as 2.5, without sign "
              "or exponent)";
    else if (*value > maxLatencyMs)
        why = "invalid delay " + std::string(text) + " (milliseconds, at most 86400000)";
    else
        return value;
    return std::nullopt;
}

} // namespace

LatencyParse parseLatency(std::string_view text) {
    auto const colon = text.find(':');
    auto const kind = text.substr(0, colon);
    auto const args = colon == text.npos ? std::string_view{} : text.substr(colon + 1);
    auto const comma = args.find(',');
    auto const a = args.substr(0, comma);
    // An empty second argument differs from an absent one: "exp:5,3" gives a = "5" and b = "3",
    // "exp:5," gives an empty b that fails as a hop count, and "exp:5" gives no b at all.
    auto const b = comma == args.npos ? std::optional<std::string_view>{} : args.substr(comma + 1);
    std::string why;
    if (colon == text.npos || (kind != "fixed" && kind != "uniform" && kind != "exp"))
        return {std::nullopt, "expected fixed:MS, uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS"};
    DelayDistribution distribution;
    auto const first = parseMs(a, why);
    if (!first) return {std::nullopt, why};
    distribution.first = *first;
    if (kind == "fixed") {
        if (b) return {std::nullopt, "fixed takes one delay: fixed:MS"};
        return {distribution, {}};
    }
    if (kind == "uniform") {
        distribution.kind = DelayDistribution::Kind::uniform;
        if (!b) return {std::nullopt, "uniform takes two delays: uniform:MIN,MAX"};
        auto const second = parseMs(*b, why);
        if (!second) return {std::nullopt, why};
        // MIN equal to MAX passes, and draw then gives that one delay.
        if (*second < distribution.first) return {std::nullopt, "uniform:MIN,MAX needs MIN <= MAX"};
        distribution.second = *second;
        return {distribution, {}};
    }
    distribution.kind = DelayDistribution::Kind::exponential;
    if (b) {
        unsigned hops = 0;
        auto const [end, ec] = std::from_chars(b->data(), b->data() + b->size(), hops);
        // The end check refuses trailing text such as "3x", and ec covers an empty text, a sign
        // and a number too big for unsigned.
        if (ec != std::errc{} || end != b->data() + b->size() || hops == 0 || hops > maxHops)
            return {std::nullopt, "invalid hop count " + std::string(*b) + " (1 to " +
                                      std::to_string(maxHops) + ")"};
        distribution.hops = hops;
    }
    return {distribution, {}};
}

std::string describeLatency(DelayDistribution const& distribution) {
    std::string out;
    switch (distribution.kind) {
    case DelayDistribution::Kind::fixed:
        out = "fixed:";
        out += formatDecimal(distribution.first);
        break;
    case DelayDistribution::Kind::uniform:
        out = "uniform:";
        out += formatDecimal(distribution.first);
        out += ',';
        out += formatDecimal(distribution.second);
        break;
    case DelayDistribution::Kind::exponential:
        out = "exp:";
        out += formatDecimal(distribution.first);
        // One hop is the default and is left out, so "exp:5,1" is described as "exp:5".
        if (distribution.hops != 1) {
            out += ',';
            out += std::to_string(distribution.hops);
        }
        break;
    }
    return out;
}

namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;

// Each step can be undone, so different inputs give different outputs. Zero maps to zero, which is
// why callers add a multiple of golden first.
std::uint64_t finalise(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

std::uint64_t mixWord(std::uint64_t key, std::uint64_t n) noexcept {
    return finalise(key + (n + 1) * golden);
}

double uniformOf(std::uint64_t word) noexcept {
    // Dropping 11 bits leaves 53, which a double holds exactly. The largest result is 1 - 2^-53,
    // so the logarithm in draw never sees zero.
    return static_cast<double>(word >> 11) * 0x1.0p-53;
}

std::uint64_t fateKey(std::uint64_t seed, MessageId const& id) noexcept {
    // Each part of the id is mixed in turn, so that 1.12.3 and 11.2.3 are different streams.
    std::uint64_t key = finalise(seed + golden);
    key = finalise(key ^ id.endpoint);
    key = finalise(key ^ id.connection);
    key = finalise(key ^ id.send);
    return finalise(key ^ (id.reply ? 1U : 0U));
}

DeliveryModel::DeliveryModel(DelayDistribution latency, double lossPercent, std::uint64_t seed)
    : latency_(latency), lossPercent_(lossPercent), seed_(seed) {}

// Word 0 decides the loss, words 1, 2, ... the delay (one per hop): the inverse of each
// distribution's CDF, so the mapping from words to delays is this code's, whatever the
// standard library does.
DeliveryModel::Fate DeliveryModel::draw(MessageId const& id) const {
    Fate fate;
    if (!drops() && !delays()) return fate;
    auto const key = fateKey(seed_, id);
    // With a loss of 25 percent, a uniform of 0.2 gives 20 and the message is dropped, while 0.25
    // gives 25 and it is kept. As the uniform stays below 1, a loss of 100 drops each message.
    if (drops() && uniformOf(mixWord(key, 0)) * 100 < lossPercent_) {
        fate.dropped = true;
        return fate;
    }
    double ms = 0;
    switch (latency_.kind) {
    case DelayDistribution::Kind::fixed:
        ms = latency_.first;
        break;
    case DelayDistribution::Kind::uniform:
        ms = latency_.first + uniformOf(mixWord(key, 1)) * (latency_.second - latency_.first);
        break;
    case DelayDistribution::Kind::exponential:
        // Each hop adds -MEAN * ln(1 - u) from its own word: a mean of 5 and u = 0.5 give about
        // 3.466 ms. log1p keeps precision for small u, and u = 0 adds nothing.
        for (unsigned hop = 0; hop < latency_.hops; ++hop)
            ms -= latency_.first * std::log1p(-uniformOf(mixWord(key, 1 + hop)));
        break;
    }
    // The exponential sum can pass the longest delay even when the mean does not. The cap also
    // keeps the conversion in range: a day is 8.64e13 ns, well within 64 bits.
    ms = std::min(ms, maxLatencyMs);
    fate.delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6)));
    return fate;
}

} // namespace localclient
