// The client protocol's byte layouts and its decoders' failures.
#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/length_field.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Checks the encoders against frames assembled by hand, and the decoders against both well-formed
// and damaged frames. Expected bytes are put together from small integer lists, length fields and
// a fixed recipient, so a layout change shows up as a plain string difference. Decoders return
// views into the response they are given, which must therefore outlive the result. Refusals are
// compared by their exact failure text, which tells a response that ends too early from one whose
// message length disagrees with its size.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Appending one char at a time keeps zero bytes, at which a string built from a C literal
    // would end.
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

using testing_support::failureText;
using testing_support::lengthField;

// With the one-byte tag in front, these 96 bytes make the 97-byte self-address response.
const std::string recipient(96, 'R');

TEST(Encoders, SendRequestLayout) {
    EXPECT_EQ(protocol::makeSendRequest(recipient, "abc", true),
              bytes({0, 1}) + recipient + lengthField(3) + "abc");
    EXPECT_EQ(protocol::makeSendRequest(recipient, "", false),
              bytes({0, 0}) + recipient + lengthField(0));
    // 2 bytes of tag and flag, 96 of recipient, 8 of length and 3 of message make 109.
    EXPECT_EQ(protocol::makeSendRequest(recipient, "abc", true).size(), 109u);
    // The head is everything before the message, and the recipient's length is not checked.
    EXPECT_EQ(protocol::makeSendRequestHead("xy", 5, true), bytes({0, 1}) + "xy" + lengthField(5));
}

TEST(Encoders, ReplyRequestLayout) {
    // The message is the first argument but the last field: on the wire the SURB and its length
    // come before it.
    EXPECT_EQ(protocol::makeReplyRequest("hi", "SRB"),
              bytes({1}) + lengthField(3) + "SRB" + lengthField(2) + "hi");
    // An empty SURB still gets its length field, so the message length stays where a decoder looks
    // for it.
    EXPECT_EQ(protocol::makeReplyRequest("hi", ""),
              bytes({1}) + lengthField(0) + lengthField(2) + "hi");
}

TEST(Encoders, LengthsAreBigEndian) {
    // Starting from a non-empty string shows that the length is appended and does not replace what
    // is there.
    std::string written = "x";
    protocol::appendLength(written, 0x0102030405060708u);
    EXPECT_EQ(written, bytes({'x', 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(protocol::readLength(bytes({0xFF, 0, 0, 0, 0, 0, 0, 0x2A})), 0xFF0000000000002Au);
}

TEST(SelfAddressResponse, ReturnsTheAddressOfA97ByteResponseWithTag2) {
    const std::string response = bytes({2}) + recipient;
    const std::string_view address = protocol::parseSelfAddressResponse(response);
    EXPECT_EQ(address, recipient);
    EXPECT_EQ(address.data(), response.data() + 1) << "the address is a view, not a copy";
}

TEST(SelfAddressResponse, RejectsWrongTagOrLength) {
    // The wrong tags come at the right total length, and the wrong lengths of 96 and 98 bytes come
    // with the right tag, so each check is exercised alone. The s suffix gives the empty entry the
    // same type as the others, which the braced list needs.
    for (const std::string& response :
         {bytes({1}) + recipient, bytes({2}) + recipient.substr(1), bytes({2}) + recipient + "x",
          ""s, bytes({0}) + recipient}) {
        EXPECT_EQ(failureText([&] { protocol::parseSelfAddressResponse(response); }),
                  "Received invalid response")
            << response.size() << " bytes";
    }
}

struct ReceivedCase {
    const char* name;
    std::string response;
    std::string message;
    // nullopt means that the response carries no SURB, while an empty string means one is present
    // with length zero; the two must stay distinct.
    std::optional<std::string> replySURB;
};

TEST(ParseReceived, SplitsMessageAndSurb) {
    const ReceivedCase cases[] = {
        {"no SURB", bytes({1, 0}) + lengthField(3) + "abc", "abc", std::nullopt},
        {"no SURB, empty message", bytes({1, 0}) + lengthField(0), "", std::nullopt},
        {"present, empty SURB", bytes({1, 1}) + lengthField(0) + lengthField(0), "", ""},
        {"two-byte SURB", bytes({1, 1}) + lengthField(2) + "sb" + lengthField(1) + "m", "m", "sb"},
        {"message holding a length-like tail",
         bytes({1, 1}) + lengthField(1) + "s" + lengthField(8) + lengthField(8), lengthField(8),
         "s"},
    };
    for (const ReceivedCase& c : cases) {
        // The message is the last field, so its view must begin at the response's size less its
        // own: in the first case 13 - 3 = 10, just after tag, flag and length.
        const protocol::Received received = protocol::parseReceived(c.response);
        EXPECT_EQ(received.message, c.message) << c.name;
        EXPECT_EQ(received.replySURB.has_value(), c.replySURB.has_value()) << c.name;
        // Guards the dereferences; a difference in presence has already been reported by the line
        // above.
        if (received.replySURB && c.replySURB) {
            EXPECT_EQ(*received.replySURB, *c.replySURB) << c.name;
        }
        // Views into the response, never copies.
        EXPECT_EQ(received.message.data(), c.response.data() + c.response.size() - c.message.size())
            << c.name;
    }
}

struct RejectedCase {
    const char* name;
    std::string response;
    const char* text;
};

TEST(ParseReceived, RejectsMalformedResponses) {
    const std::string tooLong = bytes({1, 0}) + lengthField(3) + "abcd";
    const std::string tooShort = bytes({1, 0}) + lengthField(3) + "ab";
    // In the wrapping case S is 2^64 - 10, so 18 + S would come out as 8 in 64 bits and pass a
    // comparison with the 18-byte response. The bound has to be checked without that sum
    // overflowing.
    const RejectedCase cases[] = {
        {"error response tag", bytes({0, 0}) + lengthField(0), "Received invalid response!"},
        {"self-address tag", bytes({2, 0}) + lengthField(0), "Received invalid response!"},
        {"flag 2", bytes({1, 2}) + lengthField(0), "malformed received response!"},
        {"one byte more than announced", tooLong, "invalid msg len"},
        {"one byte less than announced", tooShort, "invalid msg len"},
        {"SURB present, message length off",
         bytes({1, 1}) + lengthField(1) + "s" + lengthField(2) + "m", "invalid msg len"},
        {"huge message length", bytes({1, 0}) + lengthField(~0ull), "invalid msg len"},
        // Too short for the fields it announces: nothing past the end is read.
        {"empty", "", "received response too short!"},
        {"tag only", bytes({1}), "received response too short!"},
        {"no SURB, length cut", bytes({1, 0, 0, 0, 0}), "received response too short!"},
        {"SURB length cut", bytes({1, 1, 0, 0}), "received response too short!"},
        {"SURB longer than the response", bytes({1, 1}) + lengthField(100) + "s",
         "received response too short!"},
        {"SURB length that would wrap 18 + S",
         bytes({1, 1}) + lengthField(~0ull - 9) + lengthField(0), "received response too short!"},
        {"message length cut after the SURB", bytes({1, 1}) + lengthField(1) + "s" + bytes({0, 0}),
         "received response too short!"},
    };
    for (const RejectedCase& c : cases) {
        // An exact-size heap copy lets the address sanitizer catch any read past the end.
        const std::unique_ptr<char[]> exact(new char[c.response.size()]);
        // The string's own buffer has a terminator and perhaps spare capacity, where an overrun
        // could go unnoticed.
        std::copy(c.response.begin(), c.response.end(), exact.get());
        // The copy has no terminator, so the view needs its size given explicitly; for the empty
        // case it is zero.
        const std::string_view view(exact.get(), c.response.size());
        EXPECT_EQ(failureText([&] { protocol::parseReceived(view); }), c.text) << c.name;
    }
}

} // namespace
