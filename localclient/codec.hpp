// Server side of the client protocol: decoding the requests a client sends and encoding the
// responses the local client answers with.
//
// Everything here is a pure function over byte strings. The request decoder never reads past
// the end of its input and never sizes anything from a length announced in the input: announced
// lengths are only compared with the number of bytes actually present.
#pragma once

#include "binary/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace localclient {

// Every address on this network is 96 bytes; a send request's recipient has no length field,
// so the decoder takes the 96 bytes after the flag as the recipient.
inline constexpr std::size_t addressLength = protocol::selfAddressLength;
inline constexpr std::size_t lengthFieldSize = protocol::lengthFieldSize;
inline constexpr std::size_t sendRequestHeadSize = 2 + addressLength + lengthFieldSize; // 106

// Texts of the error responses for requests that cannot be decoded.
inline constexpr std::string_view emptyRequestText = "empty request";
inline constexpr std::string_view unknownTagText = "unknown request tag";
inline constexpr std::string_view malformedSelfAddressText = "malformed self-address request";
inline constexpr std::string_view truncatedSendText = "truncated send request";
inline constexpr std::string_view invalidFlagText = "invalid reply-SURB flag";
inline constexpr std::string_view trailingSendText = "trailing bytes after send request";
inline constexpr std::string_view truncatedReplyText = "truncated reply request";
inline constexpr std::string_view trailingReplyText = "trailing bytes after reply request";

// Texts of the error responses for well-formed requests the local client cannot carry out.
inline constexpr std::string_view unknownRecipientText = "unknown recipient address";
inline constexpr std::string_view unknownSurbText = "unknown reply SURB";

struct SelfAddressRequest {};

// Views into the decoded request.
struct SendRequest {
    bool withReplySurb = false;
    std::string_view recipient;
    std::string_view message;
};

struct ReplyRequest {
    std::string_view replySurb;
    std::string_view message;
};

struct DecodeError {
    std::string_view text; // one of the texts above; static storage
};

using Request = std::variant<DecodeError, SelfAddressRequest, SendRequest, ReplyRequest>;

// Decodes one whole request message. The views of the result point into raw.
Request decodeRequest(std::string_view raw);

// The 97-byte self-address response: tag and address.
std::string encodeSelfAddressResponse(std::string_view address);

// An error response: tag followed by the text.
std::string encodeErrorResponse(std::string_view text);

// Everything of a received message before its message bytes: 10 bytes without a SURB,
// 18 + S bytes with one. The message follows it on the wire.
std::string encodeReceivedHead(std::optional<std::string_view> replySurb,
                               std::uint64_t messageLength);

// A whole received message: encodeReceivedHead followed by the message.
std::string encodeReceived(std::string_view message, std::optional<std::string_view> replySurb);

// Big-endian length fields.
void appendLength(std::string& out, std::uint64_t length);
std::uint64_t readLength(std::string_view eightBytes);

// Parses exactly 2 * addressLength hexadecimal digits (either case) into an address.
std::optional<std::string> parseHexAddress(std::string_view hex);

// The other way: an address as lower-case hex digits, as --address-hex takes it.
std::string formatHexAddress(std::string_view address);

// Lower-case hex of the first few bytes, separated by spaces, with " ..." when cut short:
// "68 65 6c 6c ...". Used for log lines.
std::string hexPrefix(std::string_view bytes, std::size_t count = 4);

} // namespace localclient
