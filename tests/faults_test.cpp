// The faults localclient commits on demand, without sockets: their names and parameters, what
// goes together and what is refused, --fault on the command line, and the exact bytes of each
// faulty frame and malformed response.
#include "localclient/faults.hpp"
#include "localclient/options.hpp"

#include <gtest/gtest.h>

namespace {

using namespace localclient;

// Takes ints so that values above 127 can stand in braces without a narrowing error; the cast
// keeps the low eight bits. Bytes are appended one at a time, so zeros inside a frame survive,
// where a string literal read as a C string would end at the first.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Reports a refused spelling without stopping the test and hands back a default Fault, so the
// caller goes on but the test still fails. A fatal ASSERT cannot be used here, as it needs a
// function that returns void.
Fault parsed(std::string_view given) {
    auto result = parseFault(given);
    if (auto const* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return std::get_if<Fault>(&result) ? std::get<Fault>(result) : Fault{};
}

TEST(Faults, ParsesEachNameWithItsParameters) {
    struct Case {
        std::string given;
        Fault::Kind kind;
        std::uint64_t ordinal;
    };
    const Case cases[] = {
        {"fragment:7", fault::Fragment{7}, 1},
        {"ping:50", fault::Ping{50, 0}, 1},
        {"ping:10:125", fault::Ping{10, 125}, 1},
        {"stall:0", fault::Stall{0}, 1},
        {"reset:100@3", fault::Reset{100}, 3},
        {"close:4000:a:b", fault::Close{4000, "a:b"}, 1},
        {"close:0", fault::Close{0, ""}, 1},
        {"close:1000:see you@2", fault::Close{1000, "see you"}, 2},
        {"frame:unknown-opcode:15", fault::BadFrame{FrameViolation::unknownOpcode, 15}, 1},
        {"frame:oversized-length", fault::BadFrame{FrameViolation::oversizedLength, 0}, 1},
        {"response:tag:255", fault::BadResponse{ResponseFault::tag, 255, ""}, 1},
        {"response:error", fault::BadResponse{ResponseFault::error, 0, "fault"}, 1},
        {"response:error:no route", fault::BadResponse{ResponseFault::error, 0, "no route"}, 1},
        {"response:length-past-end", fault::BadResponse{ResponseFault::lengthPastEnd, 0, ""}, 1},
        {"duplicate", fault::Duplicate{}, 1},
        {"opening:status:404", fault::BadOpening{OpeningFault::status, 404, ""}, 1},
        {"opening:delay:0", fault::BadOpening{OpeningFault::delay, 0, ""}, 1},
        {"opening:extension:x; a=1", fault::BadOpening{OpeningFault::extension, 0, "x; a=1"}, 1},
        {"opening:no-upgrade", fault::BadOpening{OpeningFault::noUpgrade, 0, ""}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Fault fault = parsed(c.given);
        EXPECT_EQ(fault.kind.index(), c.kind.index());
        EXPECT_TRUE(fault.kind == c.kind);
        EXPECT_EQ(fault.ordinal, c.ordinal);
        EXPECT_EQ(fault.given, c.given);
    }
}

TEST(Faults, RefusesWhatIsNoFaultSayingWhy) {
    // The second string is a part of the message that must occur in it, so the rest of the wording
    // may change. Many entries sit just outside a limit: a close reason of 124 bytes is one too
    // many, since the two-byte code leaves 123 of the 125. Opcodes 2 and 9 are refused because
    // they already have a meaning in the protocol.
    const std::pair<std::string, std::string> cases[] = {
        {"", "unknown fault"},
        {"fragments:7", "unknown fault fragments"},
        {"fragment", "fragment: needs a parameter"},
        {"fragment:0", "N must be a number of bytes from 1"},
        {"fragment:7x", "N must be"},
        {"ping:0", "MS must be from 1 to 86400000"},
        {"ping:10:126", "BYTES must be from 0 to 125"},
        {"stall:-1", "BYTES must be a number of bytes"},
        {"close:65536", "CODE must be from 0 to 65535"},
        {"close:1000:" + std::string(124, 'r'), "REASON may have at most 123 bytes"},
        {"frame:rsv4", "unknown KIND rsv4"},
        {"frame:unknown-opcode:9", "3 to 7 or 11 to 15"},
        {"frame:unknown-opcode:2", "3 to 7 or 11 to 15"},
        {"response:tag:256", "tag:N needs a tag from 0 to 255"},
        {"response:long", "unknown KIND long"},
        {"duplicate:2", "duplicate: takes no parameter"},
        {"opening:status:101", "other than 101"},
        {"opening:status:600", "from 100 to 599"},
        {"opening:subprotocol:", "printable ASCII"},
        {"opening:extension:a\r\nb", "printable ASCII"},
        {"fragment:7@2", "only a fault on one message"},
        {"stall:1@0", "@N must be from 1"},
    };
    for (const auto& [given, why] : cases) {
        SCOPED_TRACE(given);
        auto const result = parseFault(given);
        // Has to stop the test on failure: the lines below read the string alternative, and
        // std::get would throw if a Fault were held.
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_NE(std::get<std::string>(result).find(why), std::string::npos)
            << std::get<std::string>(result);
    }
}

TEST(Faults, ComposeWhereTheyCanAndAreRefusedWhereTheyCannot) {
    struct Case {
        std::vector<std::string> givenFaults;
        std::string refusal; // of the last one; empty: all go together
    };
    // Clashes are judged per message. A stall, a reset and a close go together on messages 1, 2
    // and 3, but a close and a stall both on message 2 do not. A frame fault and a response fault
    // may share a message, as one spoils the framing and the other the content. Some pairs appear
    // in both orders, since the check must not depend on which was added first.
    const Case cases[] = {
        {{"fragment:1", "ping:10", "duplicate", "stall:5"}, ""},
        {{"frame:rsv1", "response:tag:3", "reset:4"}, ""},
        {{"stall:5", "reset:4@2", "close:1000@3"}, ""},
        {{"opening:bad-accept", "opening:no-upgrade", "opening:extension:x",
          "opening:subprotocol:y", "opening:delay:5"},
         ""},
        {{"opening:status:500", "opening:delay:5"}, ""},
        {{"fragment:1", "fragment:2"},
         "fragment:2 cannot be set with fragment:1: it is set already"},
        {{"ping:1", "ping:2"}, "it is set already"},
        {{"duplicate", "duplicate"}, "it is set already"},
        {{"stall:5", "reset:4"}, "reset:4 cannot be set with stall:5: a message ends in one way"},
        {{"close:1000@2", "stall:1@2"}, "a message ends in one way"},
        {{"frame:rsv1", "frame:masked"}, "a message carries one fault of a kind"},
        {{"response:tag:1", "response:error"}, "a message carries one fault of a kind"},
        {{"close:1000", "frame:rsv1"}, "a close frame is written instead of the message"},
        {{"response:error", "close:1000"}, "a close frame is written instead of the message"},
        {{"fragment:3", "frame:oversized-length"},
         "an oversized length is that of one whole frame"},
        {{"frame:oversized-length", "fragment:3"},
         "an oversized length is that of one whole frame"},
        {{"opening:delay:1", "opening:delay:2"}, "the opening has one"},
        {{"opening:status:500", "opening:bad-accept"}, "has no 101 to spoil"},
        {{"opening:extension:x", "opening:status:404"}, "has no 101 to spoil"},
    };
    // A fresh set for each case, so that faults of an earlier one cannot cause a refusal here.
    for (const auto& c : cases) {
        FaultSet set;
        std::optional<std::string> last;
        for (const auto& given : c.givenFaults) {
            SCOPED_TRACE(given);
            last = set.add(parsed(given));
            // Compares addresses, not text, to find the last element. In the case with "duplicate"
            // twice, comparing text would take the first for the last and skip the check that it
            // was accepted. This works because the loop variable is a reference into the vector.
            if (&given != &c.givenFaults.back()) {
                ASSERT_FALSE(last) << *last;
            }
        }
        // The trace set inside the loop ended with its block, so the last fault is named again for
        // the checks below.
        SCOPED_TRACE(c.givenFaults.back());
        if (c.refusal.empty()) {
            EXPECT_FALSE(last) << *last;
            EXPECT_EQ(set.all().size(), c.givenFaults.size());
        } else {
            // Must hold before the optional is read in the next check.
            ASSERT_TRUE(last);
            EXPECT_NE(last->find(c.refusal), std::string::npos) << *last;
            // A refusal leaves the set as it was: with two faults given, one remains.
            EXPECT_EQ(set.all().size(), c.givenFaults.size() - 1) << "the refused one was added";
        }
    }
}

TEST(Faults, EachMessageGetsTheFaultsSetForIt) {
    FaultSet set;
    // Added out of message order on purpose. The 4 in fragment:4 is a size in bytes, not an
    // ordinal, so it must not show up as a fault on message 4.
    for (auto given : {"stall:5@2", "frame:rsv1@2", "response:tag:0", "close:1000@3", "fragment:4"})
        ASSERT_FALSE(set.add(parsed(given)));
    auto const first = set.on(1);
    EXPECT_TRUE(first.response && !first.cut && !first.frame && !first.close);
    auto const second = set.on(2);
    EXPECT_TRUE(second.cut && second.frame && !second.response && !second.close);
    EXPECT_TRUE(set.on(3).close);
    auto const fourth = set.on(4);
    EXPECT_TRUE(!fourth.cut && !fourth.frame && !fourth.response && !fourth.close);
    // The highest ordinal with a fault on it, 3 from close:1000@3, whatever the order of adding;
    // the fragment size of 4 does not raise it.
    EXPECT_EQ(set.lastOrdinal(), 3U);
}

TEST(Faults, TheCommandLineSetsThemPerEndpoint) {
    // Both spellings of the option are used, with a space and with an equals sign, and the
    // endpoints come out of order.
    auto const options = parseArguments({"--endpoints", "2", "--fault", "2:fragment:7",
                                         "--fault=2:ping:5", "--fault", "1:duplicate"});
    ASSERT_TRUE(std::holds_alternative<Options>(options));
    auto const& faults = std::get<Options>(options).faults;
    // One set per endpoint, with endpoint K at index K - 1: the two faults for endpoint 2 land in
    // faults[1].
    ASSERT_EQ(faults.size(), 2U);
    EXPECT_EQ(faults[0].all().size(), 1U);
    EXPECT_EQ(faults[1].all().size(), 2U);
    // Without a --fault the vector is empty rather than holding an empty set per endpoint, so code
    // that indexes it has to check first.
    EXPECT_TRUE(std::get<Options>(parseArguments({})).faults.empty());

    // Endpoint 0 is a malformed value, while 2 is well formed but beyond the default of one
    // endpoint, hence the different messages. Reasons from parsing and from adding to the set are
    // both passed on in parentheses.
    const std::pair<std::vector<std::string_view>, std::string> refused[] = {
        {{"--fault", "2:duplicate"}, "--fault: there is no endpoint 2 (--endpoints 1)"},
        {{"--fault", "0:duplicate"},
         "invalid value for --fault: 0:duplicate (K:FAULT, K an endpoint from 1 to 256)"},
        {{"--fault", "duplicate"}, "invalid value for --fault: duplicate (K:FAULT"},
        {{"--fault", "1:dup"}, "invalid value for --fault: 1:dup (unknown fault dup"},
        {{"--fault", "1:stall:1", "--fault", "1:reset:2"},
         "invalid value for --fault: 1:reset:2 (reset:2 cannot be set with stall:1: a message "
         "ends in one way)"},
        {{"--fault"}, "--fault needs a value"},
    };
    for (const auto& [args, text] : refused) {
        SCOPED_TRACE(text);
        auto const result = parseArguments(args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(result));
        // Position 0 means the message must begin with the text, which lets entries stop before
        // the closing parenthesis.
        EXPECT_EQ(std::get<UsageError>(result).text.find(text), 0U)
            << std::get<UsageError>(result).text;
    }
}

TEST(Faults, FramesCarryExactlyTheViolationAsked) {
    const std::string message = "abcde";
    const std::string payload = message;
    struct Case {
        std::string given;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"frame:rsv1", {bytes({0xc2, 5}) + payload}},
        {"frame:rsv2", {bytes({0xa2, 5}) + payload}},
        {"frame:rsv3", {bytes({0x92, 5}) + payload}},
        {"frame:text", {bytes({0x81, 5}) + payload}},
        {"frame:unknown-opcode:3", {bytes({0x83, 5}) + payload}},
        {"frame:unknown-opcode:15", {bytes({0x8f, 5}) + payload}},
        {"frame:orphan-continuation", {bytes({0x80, 5}) + payload}},
        {"frame:masked",
         {bytes({0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 'a' ^ 0x37, 'b' ^ 0xfa, 'c' ^ 0x21, 'd' ^ 0x3d,
                 'e' ^ 0x37})}},
        {"frame:long-control",
         {bytes({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), bytes({0x82, 5}) + payload}},
        {"frame:fragmented-control", {bytes({0x09, 0x00}), bytes({0x82, 5}) + payload}},
        {"frame:oversized-length", {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 5}) + payload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Fault fault = parsed(c.given);
        EXPECT_EQ(messageFrames(message, std::nullopt, &fault.get<fault::BadFrame>()), c.frames);
    }
    EXPECT_EQ(messageFrames(message, std::nullopt, nullptr),
              std::vector<std::string>{bytes({0x82, 5}) + payload});
}

TEST(Faults, FragmentsAreBinaryThenContinuationsOfAtMostNBytes) {
    EXPECT_EQ(messageFrames("abcde", 2, nullptr),
              (std::vector<std::string>{bytes({0x02, 2, 'a', 'b'}), bytes({0x00, 2, 'c', 'd'}),
                                        bytes({0x80, 1, 'e'})}));
    EXPECT_EQ(messageFrames("abcd", 2, nullptr),
              (std::vector<std::string>{bytes({0x02, 2, 'a', 'b'}), bytes({0x80, 2, 'c', 'd'})}))
        << "no empty frame after a message whose length is a multiple of N";
    EXPECT_EQ(messageFrames("", 3, nullptr), std::vector<std::string>{bytes({0x82, 0})});
    EXPECT_EQ(messageFrames("ab", 5, nullptr),
              std::vector<std::string>{bytes({0x82, 2, 'a', 'b'})});
    // A violation on the first frame only; the others are continuations as usual.
    const Fault rsv1 = parsed("frame:rsv1");
    EXPECT_EQ(messageFrames("abc", 2, &rsv1.get<fault::BadFrame>()),
              (std::vector<std::string>{bytes({0x42, 2, 'a', 'b'}), bytes({0x80, 1, 'c'})}));
    const Fault text = parsed("frame:text");
    EXPECT_EQ(messageFrames("abc", 2, &text.get<fault::BadFrame>()),
              (std::vector<std::string>{bytes({0x01, 2, 'a', 'b'}), bytes({0x80, 1, 'c'})}));
    // Headers in each length form.
    EXPECT_EQ(frameHeader(0x82, 125), bytes({0x82, 125}));
    EXPECT_EQ(frameHeader(0x82, 126), bytes({0x82, 126, 0, 126}));
    EXPECT_EQ(frameHeader(0x82, 65535), bytes({0x82, 126, 0xff, 0xff}));
    EXPECT_EQ(frameHeader(0x82, 65536), bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(Faults, ControlFramesOfAnyCodeAndSize) {
    EXPECT_EQ(pingFrame(0), bytes({0x89, 0}));
    EXPECT_EQ(pingFrame(3), bytes({0x89, 3, 'p', 'p', 'p'}));
    EXPECT_EQ(closeFrame(1000, ""), bytes({0x88, 2, 0x03, 0xe8}));
    EXPECT_EQ(closeFrame(0, "x"), bytes({0x88, 3, 0, 0, 'x'}));
    EXPECT_EQ(closeFrame(65535, ""), bytes({0x88, 2, 0xff, 0xff}));
    EXPECT_EQ(closeFrame(4000, std::string(200, 'r')).size(), 2U + 125U);
}

TEST(Faults, MalformedResponsesAreTheMessageWithOneThingWrong) {
    const std::string address(96, 'A');
    const std::string selfAddress = '\x02' + address;
    // A received message without SURB (M = 3) and one with a 2-byte SURB (M = 1).
    const std::string plain = bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'});
    const std::string withSurb =
        bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 's', 's', 0, 0, 0, 0, 0, 0, 0, 1, 'm'});
    struct Case {
        std::string given;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"response:tag:1", selfAddress, '\x01' + address},
        {"response:tag:0", plain, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'})},
        {"response:short-address", selfAddress, '\x02' + address.substr(0, 95)},
        {"response:long-address", selfAddress, '\x02' + address + '\0'},
        {"response:short-address", plain, '\x02' + plain.substr(1, 12) + std::string(83, '\0')},
        {"response:length-past-end", plain, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c'})},
        {"response:length-past-end", withSurb,
         bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 's', 's', 0, 0, 0, 0, 0, 0, 0, 2, 'm'})},
        {"response:length-past-end", selfAddress, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"response:error", selfAddress, std::string("\0fault", 6)},
        {"response:error:no route", plain, std::string("\0no route", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(malformedResponse(c.message, parsed(c.given).get<fault::BadResponse>()),
                  c.expected);
    }
}

} // namespace
