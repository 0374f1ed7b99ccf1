// The client protocol's decoders: any bytes give a result whose views lie inside the input
// and that re-encodes to exactly the input, or a failure with one of the decoders' texts.
#include "binary/protocol.hpp"
#include "fuzz/check.hpp"
#include "fuzz/targets.hpp"
#include "platform/failure.hpp"

#include <string>

namespace fuzz {

namespace {

// A received message in its wire layout, built from its parts.
std::string encodeReceived(const protocol::Received& received) {
    std::string out(1, static_cast<char>(protocol::receivedResponseTag));
    out.push_back(received.replySURB ? '\x01' : '\x00');
    if (received.replySURB) {
        protocol::appendLength(out, received.replySURB->size());
        out.append(*received.replySURB);
    }
    protocol::appendLength(out, received.message.size());
    out.append(received.message);
    return out;
}

void checkParseReceived(std::string_view input) {
    try {
        const protocol::Received received = protocol::parseReceived(input);
        FUZZ_EXPECT(liesInside(received.message, input));
        FUZZ_EXPECT(!received.replySURB || liesInside(*received.replySURB, input));
        FUZZ_EXPECT(encodeReceived(received) == input);
    } catch (const platform::Failure& failure) {
        FUZZ_EXPECT(
            isOneOf(failure.text(),
                    {protocol::invalidReceivedResponseText, protocol::malformedReceivedResponseText,
                     protocol::invalidMessageLengthText, protocol::truncatedReceivedResponseText}));
        // The tag is the first thing looked at, and the flag the second.
        if (!input.empty() && input[0] != '\x01') {
            FUZZ_EXPECT(failure.text() == protocol::invalidReceivedResponseText);
        } else if (input.size() >= 2 && static_cast<std::uint8_t>(input[1]) > 1) {
            FUZZ_EXPECT(failure.text() == protocol::malformedReceivedResponseText);
        }
    }
}

void checkParseSelfAddress(std::string_view input) {
    const bool valid = input.size() == 1 + protocol::selfAddressLength &&
                       input[0] == static_cast<char>(protocol::selfAddressResponseTag);
    try {
        const std::string_view address = protocol::parseSelfAddressResponse(input);
        FUZZ_EXPECT(valid);
        FUZZ_EXPECT(address.data() == input.data() + 1 && address.size() == input.size() - 1);
    } catch (const platform::Failure& failure) {
        FUZZ_EXPECT(!valid);
        FUZZ_EXPECT(failure.text() == protocol::invalidSelfAddressResponseText);
    }
}

} // namespace

int protocolDecoders(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
    const std::string copy(bytesOf(data, size));
    checkParseReceived(copy);
    checkParseSelfAddress(copy);
    return 0;
}

} // namespace fuzz
