// localclient's command line as parsed: every option with its spellings, limits and caps,
// the network's options and what does not go together, and the addresses that are loopback
// ones.
#include "localclient/connection_name.hpp"
#include "localclient/latency.hpp"
#include "localclient/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace localclient;

// Argument lists go straight to parseArguments, and each test checks which alternative of the
// returned variant comes back: Options, ShowHelp, ShowVersion or UsageError. Accepted lists are
// then compared field by field, with the result of an empty list supplying the defaults. Refused
// lists are checked by alternative alone in the first test, and by a piece of their message in the
// network one. The loopback test calls isLoopbackAddress directly with address text. Arguments
// travel as string_views, so the strings behind them must live until the parser returns.
TEST(LocalClientOptions, ParsesArguments) {
    auto parse = [](std::vector<std::string_view> args) { return parseArguments(args); };
    auto defaults = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(defaults));
    EXPECT_EQ(std::get<Options>(defaults).port, 1977);
    EXPECT_EQ(std::get<Options>(defaults).host, "127.0.0.1");
    EXPECT_FALSE(std::get<Options>(defaults).address);
    // Only a lower bound is fixed: 1,073,741,824 + 106 = 1,073,741,930 bytes, so a larger default
    // still passes.
    EXPECT_GE(std::get<Options>(defaults).maxMessage, (std::uint64_t{1} << 30) + 106);

    // Two hex digits make one byte, so 192 of them give the 96 bytes of 0xaa expected below.
    std::string hex(192, 'a');
    auto all = parse({"--port", "0", "--host", "::1", "--delay", "250", "--trace", "--max-message",
                      "4096", "--address-hex", hex});
    ASSERT_TRUE(std::holds_alternative<Options>(all));
    auto const& o = std::get<Options>(all);
    // Port 0 is a valid value, the low end of the range; 65536 and -1 are among the refused ones
    // below.
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.delay, std::chrono::milliseconds(250));
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.maxMessage, 4096U);
    EXPECT_EQ(o.address, std::string(96, '\xaa'));

    // Limits, each in both spellings, byte counts with their suffixes.
    auto limits =
        parse({"--max-memory=64M", "--max-connections", "10", "--max-surbs=3", "--write-timeout",
               "2", "--handshake-timeout=5", "--port=1978", "--max-message=1G", "--read-timeout=7",
               "--min-rate=1K", "--max-queue", "256K"});
    ASSERT_TRUE(std::holds_alternative<Options>(limits));
    auto const& l = std::get<Options>(limits);
    // Suffixes count in powers of two: 64M is 64 * 1,048,576 = 67,108,864 bytes.
    EXPECT_EQ(l.maxMemory, 64U << 20);
    EXPECT_EQ(l.maxConnections, 10U);
    EXPECT_EQ(l.maxSurbs, 3U);
    EXPECT_EQ(l.maxQueue, 256U << 10);
    EXPECT_EQ(std::get<Options>(defaults).maxQueue, 4U << 20);
    EXPECT_TRUE(std::holds_alternative<UsageError>(parse({"--max-queue", "0"})));
    EXPECT_EQ(l.writeTimeout, std::chrono::seconds(2));
    EXPECT_EQ(l.readTimeout, std::chrono::seconds(7));
    EXPECT_EQ(l.minRate, 1024U);
    EXPECT_EQ(std::get<Options>(defaults).minRate, 500U);
    // Zero is a setting here, while --max-queue refuses it. If the parser refused it too, std::get
    // would throw and fail the test.
    EXPECT_EQ(std::get<Options>(parse({"--min-rate", "0"})).minRate, 0U) << "no minimum";
    EXPECT_EQ(l.handshakeTimeout, std::chrono::seconds(5));
    EXPECT_EQ(l.port, 1978);
    EXPECT_EQ(l.maxMessage, 1U << 30);

    // The caps of a day, reached.
    auto caps = parse({"--delay=86400000", "--write-timeout=86400", "--read-timeout=86400",
                       "--handshake-timeout=86400"});
    ASSERT_TRUE(std::holds_alternative<Options>(caps));
    auto const& c = std::get<Options>(caps);
    // 86,400,000 ms is exactly 24 hours, and chrono compares the two units without rounding. One
    // millisecond more is refused in the list below.
    EXPECT_EQ(c.delay, std::chrono::hours(24));
    EXPECT_EQ(c.writeTimeout, std::chrono::hours(24));
    EXPECT_EQ(c.readTimeout, std::chrono::hours(24));
    EXPECT_EQ(c.handshakeTimeout, std::chrono::hours(24));

    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
    // A valid option in front does not turn the request for the version into Options.
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--port", "0", "--version"})));
    // Each list has one fault, such as a missing value, a number out of range, or a value given to
    // the flag --trace. 99999999999G is about 1.07e20 bytes, more than 64 bits hold, so it must be
    // refused and not wrap to a small limit. A failure prints just the option, so lists that share
    // one look alike in the output.
    for (auto const& bad : std::vector<std::vector<std::string_view>>{
             {"--port"},
             {"--port", "65536"},
             {"--port", "-1"},
             {"--port", "12x"},
             {"--port="},
             {"--delay", "soon"},
             {"--delay", "86400001"},
             {"--max-message", "0"},
             {"--max-memory", "16E"},
             {"--max-memory", "99999999999G"},
             {"--max-connections", "0"},
             {"--write-timeout", "0"},
             {"--write-timeout", "86401"},
             {"--read-timeout", "86401"},
             {"--handshake-timeout", "86401"},
             {"--min-rate", "fast"},
             {"--address-hex", "abcd"},
             {"--trace=yes"},
             {"--verbose"},
         })
        EXPECT_TRUE(std::holds_alternative<UsageError>(parse(bad))) << bad[0];
}

// The addresses that need no warning when listened on: the loopback ones, and only those.
TEST(LocalClientOptions, LoopbackAddresses) {
    for (auto const* address : {"127.0.0.1", "127.0.0.0", "127.1.2.3", "127.255.255.255", "::1",
                                "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:127.9.8.7"})
        EXPECT_TRUE(isLoopbackAddress(address)) << address;
    for (auto const* address :
         {"0.0.0.0", "::", "126.255.255.255", "128.0.0.1", "10.0.0.1", "192.168.1.5", "::2",
          "::127.0.0.1", "::ffff:0.0.0.0", "::ffff:10.0.0.1", "fe80::1", "fe80::1%lo", "localhost",
          "", "127.0.0.1 "})
        EXPECT_FALSE(isLoopbackAddress(address)) << address;
}

std::string hexAddress(char digit) {
    return std::string(192, digit);
}

TEST(NetworkOptions, ParseAndRefuseWhatDoesNotGoTogether) {
    auto parse = [](std::vector<std::string_view> args) { return parseArguments(args); };
    auto const a = hexAddress('a');
    auto const b = hexAddress('b');
    // The string built for the second address is a temporary that lives to the end of this
    // statement, long enough for the parser. Storing the argument list in a variable first would
    // leave its view dangling.
    auto parsed = parse({"--endpoints", "3", "--address-hex", a, "--address-hex=" + b, "--latency",
                         "exp:5,3", "--loss", "2.5", "--seed", "18446744073709551615"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    auto const& o = std::get<Options>(parsed);
    // Fewer addresses than endpoints are accepted: two are given here for three.
    EXPECT_EQ(o.endpoints, 3U);
    EXPECT_EQ(o.address, std::string(96, '\xaa'));
    // The first --address-hex fills address, and later ones go here.
    EXPECT_EQ(o.moreAddresses, std::vector<std::string>{std::string(96, '\xbb')});
    ASSERT_TRUE(o.latency);
    EXPECT_EQ(describeLatency(*o.latency), "exp:5,3");
    // 2.5 has an exact binary form, so comparing with == is sound.
    EXPECT_EQ(o.lossPercent, 2.5);
    // The largest 64-bit value, 2^64 - 1, would be lost by a parser going through a signed integer
    // or a double.
    EXPECT_EQ(o.seed, 18446744073709551615ULL);
    auto const seeded = parse({"--address-seed=18446744073709551615", "--events", "-"});
    ASSERT_TRUE(std::holds_alternative<Options>(seeded));
    EXPECT_EQ(std::get<Options>(seeded).addressSeed, 18446744073709551615ULL);
    EXPECT_EQ(std::get<Options>(seeded).eventsPath, "-");

    struct Bad {
        std::vector<std::string_view> args;
        // A part of the expected message, not the whole of it.
        std::string words;
    };
    // Endpoints in messages are numbered from 1: addresses a, b, a clash at 1 and 3. Two addresses
    // without --endpoints are too many, as the default is one endpoint.
    for (auto const& bad : std::vector<Bad>{
             {{"--endpoints", "0"}, "invalid value for --endpoints: 0"},
             {{"--endpoints", "257"}, "invalid value for --endpoints: 257"},
             {{"--address-hex", a, "--address-hex", b},
              "--address-hex given 2 times for 1 endpoint"},
             {{"--endpoints", "3", "--address-hex", a, "--address-hex", b, "--address-hex", a},
              "endpoints 1 and 3 have the same address"},
             {{"--delay", "5", "--latency", "fixed:5"}, "--delay and --latency cannot be given"},
             {{"--latency", "exp:5,0"}, "invalid value for --latency: exp:5,0 (invalid hop count"},
             {{"--latency", "sometimes"}, "expected fixed:MS, uniform:MIN,MAX, exp:MEAN"},
             {{"--loss", "100.5"}, "invalid value for --loss: 100.5"},
             {{"--loss", "-1"}, "invalid value for --loss"},
             {{"--seed", "x"}, "invalid value for --seed: x"},
             {{"--address-seed", "7", "--address-hex", a},
              "--address-seed and --address-hex cannot be given together"},
             {{"--address-seed", "-1"}, "invalid value for --address-seed: -1"},
             {{"--events", ""}, "invalid value for --events: "},
         }) {
        auto const result = parse(bad.args);
        // This stops the test at once, because std::get on the next line would throw for another
        // alternative. A mere difference in wording lets the remaining cases run.
        ASSERT_TRUE(std::holds_alternative<UsageError>(result)) << bad.words;
        EXPECT_NE(std::get<UsageError>(result).text.find(bad.words), std::string::npos)
            << std::get<UsageError>(result).text;
    }
}

} // namespace
