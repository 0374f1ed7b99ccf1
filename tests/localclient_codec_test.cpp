// localclient's codec: the requests it decodes, every malformed one with its error text, the
// responses it encodes as the client's decoder reads them, and the hex helpers of the trace.
#include "localclient/codec.hpp"
#include "localclient/connection_name.hpp"

#include "binary/protocol.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/malformed_requests.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using namespace localclient;
using testing_support::lengthField;
using testing_support::malformedRequests;
using testing_support::replyRequest;
using testing_support::sendRequest;
using testing_support::testAddress;

TEST(LocalClientCodec, DecodesWellFormedRequests) {
    EXPECT_TRUE(std::holds_alternative<SelfAddressRequest>(decodeRequest("\x02")));

    auto const sendBytes = sendRequest(testAddress, "abc", '\x01');
    auto send = decodeRequest(sendBytes);
    ASSERT_TRUE(std::holds_alternative<SendRequest>(send));
    EXPECT_TRUE(std::get<SendRequest>(send).withReplySurb);
    EXPECT_EQ(std::get<SendRequest>(send).recipient, testAddress);
    EXPECT_EQ(std::get<SendRequest>(send).message, "abc");

    auto const emptyBytes = sendRequest(testAddress, "", '\x00');
    auto empty = decodeRequest(emptyBytes);
    ASSERT_TRUE(std::holds_alternative<SendRequest>(empty));
    EXPECT_FALSE(std::get<SendRequest>(empty).withReplySurb);
    EXPECT_EQ(std::get<SendRequest>(empty).message, "");

    auto const replyBytes = replyRequest("xyz", "hi");
    auto reply = decodeRequest(replyBytes);
    ASSERT_TRUE(std::holds_alternative<ReplyRequest>(reply));
    EXPECT_EQ(std::get<ReplyRequest>(reply).replySurb, "xyz");
    EXPECT_EQ(std::get<ReplyRequest>(reply).message, "hi");

    auto const emptyBothBytes = replyRequest("", "");
    auto emptyBoth = decodeRequest(emptyBothBytes);
    ASSERT_TRUE(std::holds_alternative<ReplyRequest>(emptyBoth));
    EXPECT_EQ(std::get<ReplyRequest>(emptyBoth).replySurb, "");
}

TEST(LocalClientCodec, RejectsMalformedRequests) {
    for (auto const& c : malformedRequests) {
        auto result = decodeRequest(c.bytes);
        ASSERT_TRUE(std::holds_alternative<DecodeError>(result)) << c.name;
        EXPECT_EQ(std::get<DecodeError>(result).text, c.text) << c.name;
    }
}

TEST(LocalClientCodec, EncodesResponses) {
    EXPECT_EQ(encodeSelfAddressResponse(testAddress), "\x02"s + testAddress);
    EXPECT_EQ(encodeErrorResponse("oops"), "\x00oops"s);
    EXPECT_EQ(encodeReceived("abc", std::nullopt), "\x01\x00"s + lengthField(3) + "abc");
    EXPECT_EQ(encodeReceived("abc", "xy"sv),
              "\x01\x01"s + lengthField(2) + "xy" + lengthField(3) + "abc");
    EXPECT_EQ(encodeReceived("", ""sv), "\x01\x01"s + lengthField(0) + lengthField(0));
    EXPECT_EQ(encodeReceivedHead("xy"sv, 5), "\x01\x01"s + lengthField(2) + "xy" + lengthField(5));

    // What the client's decoder makes of them.
    auto withSurb = encodeReceived("abc", "xy"sv);
    auto parsed = protocol::parseReceived(withSurb);
    EXPECT_EQ(parsed.message, "abc");
    EXPECT_EQ(parsed.replySURB, std::optional<std::string_view>("xy"));
    auto self = encodeSelfAddressResponse(testAddress);
    EXPECT_EQ(protocol::parseSelfAddressResponse(self), testAddress);
}

TEST(LocalClientCodec, HexHelpers) {
    std::string hex;
    for (unsigned char c : testAddress)
        hex += hexPrefix(std::string(1, static_cast<char>(c)), 1);
    EXPECT_EQ(parseHexAddress(hex), testAddress);
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parseHexAddress(hex), testAddress);
    EXPECT_EQ(parseHexAddress(hex.substr(1)), std::nullopt);
    EXPECT_EQ(parseHexAddress(hex + "00"), std::nullopt);
    EXPECT_EQ(parseHexAddress(std::string(191, '0') + "g"), std::nullopt);

    EXPECT_EQ(hexPrefix(""), "");
    EXPECT_EQ(hexPrefix("\x68\x0a\xff"), "68 0a ff");
    EXPECT_EQ(hexPrefix("hello"), "68 65 6c 6c ...");
}

} // namespace
