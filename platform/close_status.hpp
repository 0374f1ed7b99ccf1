// The status of a WebSocket close frame (RFC 6455 §5.5.1, §7.4), free of sockets: the codes
// a peer may send, the check of the reason's UTF-8, and the text a received close fails with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Status codes (RFC 6455 §7.4.1).
inline constexpr std::uint16_t closeProtocolError = 1002;
inline constexpr std::uint16_t closeNoStatus = 1005; // no code in the frame; never sent
inline constexpr std::uint16_t closeAbnormal = 1006; // the stream ended; never sent

// Codes a peer may send (RFC 6455 §7.4.1, §7.4.2; 1012 and 1013 from the IANA registry).
bool isValidReceivedCloseCode(std::uint16_t code);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

// "websocket: close 1001 (going away): bye": the code, its name when it has one, and the
// reason when there is one.
std::string closeText(std::uint16_t code, std::string_view reason);

} // namespace platform
