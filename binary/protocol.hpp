// The client protocol: the binary messages exchanged with the local client.
//
// Every message starts with a one-byte tag; requests and responses have separate tag spaces.
// Length fields are unsigned 64-bit big-endian byte counts. Encoders return new byte strings;
// decoders return views into the response they were given, which the caller keeps unchanged
// while it uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Requests: program to local client.
inline constexpr std::uint8_t sendRequestTag = 0;
inline constexpr std::uint8_t replyRequestTag = 1;
inline constexpr std::uint8_t selfAddressRequestTag = 2;

// Responses: local client to program.
inline constexpr std::uint8_t errorResponseTag = 0;
inline constexpr std::uint8_t receivedResponseTag = 1;
inline constexpr std::uint8_t selfAddressResponseTag = 2;

inline constexpr std::size_t selfAddressLength = 96;
inline constexpr std::size_t lengthFieldSize = 8;
// Tag, reply-SURB flag and message length around the recipient of a send request.
inline constexpr std::size_t sendRequestOverhead = 2 + lengthFieldSize;

// The one-byte self-address request.
inline constexpr std::string_view selfAddressRequest{"\x02", 1};

// Failure texts of the decoders.
inline constexpr std::string_view invalidSelfAddressResponseText = "Received invalid response";
inline constexpr std::string_view invalidReceivedResponseText = "Received invalid response!";
inline constexpr std::string_view malformedReceivedResponseText = "malformed received response!";
inline constexpr std::string_view invalidMessageLengthText = "invalid msg len";
inline constexpr std::string_view truncatedReceivedResponseText = "received response too short!";

// A received message: its message and, when its flag byte was 1, its reply SURB (which may be
// present and empty). Both are views into the response that was parsed.
struct Received {
    std::string_view message;
    std::optional<std::string_view> replySURB;
};

// The own address: the 96 bytes after the tag of a 97-byte self-address response.
std::string_view parseSelfAddressResponse(std::string_view rawResponse);

// Tag, flag, recipient and message length: everything of a send request before its message.
std::string makeSendRequestHead(std::string_view recipient, std::uint64_t messageLength,
                                bool withReplySurb);

// The whole send request: makeSendRequestHead followed by the message.
std::string makeSendRequest(std::string_view recipient, std::string_view message,
                            bool withReplySurb);

// A reply request through replySURB. The message comes first here, the SURB first on the wire.
std::string makeReplyRequest(std::string_view message, std::string_view replySURB);

Received parseReceived(std::string_view rawResponse);

// Big-endian length fields.
void appendLength(std::string& out, std::uint64_t length);
std::uint64_t readLength(std::string_view eightBytes);

} // namespace protocol
