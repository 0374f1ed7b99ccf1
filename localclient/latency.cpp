#include "localclient/latency.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace localclient {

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
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string formatDecimal(double value) {
    // The shortest decimals that read back as the same number, never an exponent: what is
    // logged can be given again.
    char text[400];
    auto const [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(text, end) : std::to_string(value);
}

std::string formatMilliseconds(std::chrono::nanoseconds delay) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(delay.count()) / 1e6);
    return text;
}

namespace {

std::optional<double> parseMs(std::string_view text) {
    auto const value = parseDecimal(text);
    if (!value || *value > maxLatencyMs) return std::nullopt;
    return value;
}

} // namespace

LatencyParse parseLatency(std::string_view text) {
    auto const colon = text.find(':');
    auto const kind = text.substr(0, colon);
    auto const args = colon == text.npos ? std::string_view{} : text.substr(colon + 1);
    auto const comma = args.find(',');
    auto const a = args.substr(0, comma);
    auto const b = comma == args.npos ? std::optional<std::string_view>{} : args.substr(comma + 1);
    std::string const range = " (milliseconds, at most 86400000)";
    if (colon == text.npos || (kind != "fixed" && kind != "uniform" && kind != "exp"))
        return {std::nullopt, "expected fixed:MS, uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS"};
    DelayDistribution distribution;
    auto const first = parseMs(a);
    if (!first) return {std::nullopt, "invalid delay " + std::string(a) + range};
    distribution.first = *first;
    if (kind == "fixed") {
        if (b) return {std::nullopt, "fixed takes one delay: fixed:MS"};
        return {distribution, {}};
    }
    if (kind == "uniform") {
        distribution.kind = DelayDistribution::Kind::uniform;
        if (!b) return {std::nullopt, "uniform takes two delays: uniform:MIN,MAX"};
        auto const second = parseMs(*b);
        if (!second) return {std::nullopt, "invalid delay " + std::string(*b) + range};
        if (*second < distribution.first) return {std::nullopt, "uniform:MIN,MAX needs MIN <= MAX"};
        distribution.second = *second;
        return {distribution, {}};
    }
    distribution.kind = DelayDistribution::Kind::exponential;
    if (b) {
        unsigned hops = 0;
        auto const [end, ec] = std::from_chars(b->data(), b->data() + b->size(), hops);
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
        if (distribution.hops != 1) {
            out += ',';
            out += std::to_string(distribution.hops);
        }
        break;
    }
    return out;
}

DeliveryModel::DeliveryModel(DelayDistribution latency, double lossPercent, std::uint64_t seed)
    : latency_(latency), lossPercent_(lossPercent), seed_(seed), random_(seed) {}

DeliveryModel::Fate DeliveryModel::draw() {
    Fate fate;
    if (drops()) {
        fate.dropped = std::uniform_real_distribution<double>(0, 100)(random_) < lossPercent_;
        if (fate.dropped) return fate;
    }
    if (!delays()) return fate;
    double const ms = std::min(drawDelayMs(), maxLatencyMs);
    fate.delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6)));
    return fate;
}

double DeliveryModel::drawDelayMs() {
    switch (latency_.kind) {
    case DelayDistribution::Kind::fixed:
        return latency_.first;
    case DelayDistribution::Kind::uniform:
        return std::uniform_real_distribution<double>(latency_.first, latency_.second)(random_);
    case DelayDistribution::Kind::exponential: {
        if (latency_.first == 0) return 0;
        std::exponential_distribution<double> hop(1.0 / latency_.first);
        double sum = 0;
        for (unsigned i = 0; i < latency_.hops; ++i)
            sum += hop(random_);
        return sum;
    }
    }
    return 0;
}

} // namespace localclient
