// What the tests share, written once and independently of the code under test: the test
// address (localclient's own address in its tests, the self address binarysend is given in
// its), the client protocol's requests and responses, bytes that show a shift or a mix-up,
// and the lines binarysend prints on the console.
#pragma once

#include "tests/support/length_field.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The 96-byte address of the tests: A0 A1 ... FF (every byte differs).
inline const std::string testAddress = [] {
    std::string address(96, '\0');
    for (std::size_t i = 0; i < address.size(); ++i)
        address[i] = static_cast<char>(0xa0 + i);
    return address;
}();

// The same as 192 lowercase hex digits, for localclient's --address-hex.
inline const std::string testAddressHex = [] {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : testAddress) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}();

// ---- The client protocol's messages ----

// A send request: tag 0, the reply-SURB flag, the 96-byte recipient (no length field), the
// message's length and the message. `flag` is a byte so that invalid ones can be written too.
inline std::string sendRequest(std::string_view recipient, std::string_view message, char flag) {
    return std::string{'\x00', flag} + std::string(recipient) + lengthField(message.size()) +
           std::string(message);
}

// A reply request: tag 1, the SURB's length and the SURB, the message's length and the message.
inline std::string replyRequest(std::string_view surb, std::string_view message) {
    return '\x01' + lengthField(surb.size()) + std::string(surb) + lengthField(message.size()) +
           std::string(message);
}

// The self-address response: tag 2 and the 96-byte address.
inline std::string selfAddressResponse(std::string_view address = testAddress) {
    return '\x02' + std::string(address);
}

// An error response: tag 0 and the text.
inline std::string errorResponse(std::string_view text) {
    return '\x00' + std::string(text);
}

// A received message: tag 1, the SURB flag, the SURB with its length when there is one, the
// message's length and the message.
inline std::string receivedMessage(std::string_view message,
                                   std::optional<std::string_view> surb = std::nullopt) {
    std::string response{'\x01', surb ? '\x01' : '\x00'};
    if (surb) response += lengthField(surb->size()) + std::string(*surb);
    return response + lengthField(message.size()) + std::string(message);
}

// ---- Bytes that show a shifted, cut or mixed-up message ----

// Every byte value, in a sequence without a period: the first term repeats every 32 KiB, and
// each 32 KiB block adds an offset mixed from its number (splitmix64's finalizer), so that a
// stretch moved by any distance, or taken from a message of another seed, shows.
inline std::string patterned(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    unsigned offset = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 32768 == 0) {
            std::uint64_t z = i / 32768 + 0x9e3779b97f4a7c15U * (seed + std::uint64_t{1});
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
            offset = static_cast<unsigned>(z ^ (z >> 31));
        }
        bytes[i] = static_cast<char>(((i * 131) >> 7) + offset + seed);
    }
    return bytes;
}

// ---- binarysend's console ----

// The text binarysend answers through the SURB with.
inline const std::string replyText = "hello from reply SURB! - thanks for sending me the file!";

inline const std::string lineSending = "sending content of 'dummy file' over the mix network...\n";
inline const std::string lineWaiting = "waiting to receive a message from the mix network...\n";
inline const std::string lineWriting = "writing the file back to the disk!\n";
inline const std::string lineReplying =
    "sending '" + replyText + "' (using reply SURB) over the mix network...\n";
inline std::string lineReceived(std::string_view message) {
    return "received " + std::string(message) + " from the mix network!\n";
}

// The console of a complete run whose reply comes back as `answer`.
inline std::string completeConsole(std::string_view answer = replyText) {
    return lineSending + lineWaiting + lineWriting + lineReplying + lineWaiting +
           lineReceived(answer);
}

} // namespace testing_support
