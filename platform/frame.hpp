// WebSocket frame headers and masking (RFC 6455 §5.2, §5.3), free of sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Opcodes (RFC 6455 §5.2, §11.8).
inline constexpr std::uint8_t opContinuation = 0x0;
inline constexpr std::uint8_t opText = 0x1;
inline constexpr std::uint8_t opBinary = 0x2;
inline constexpr std::uint8_t opClose = 0x8;
inline constexpr std::uint8_t opPing = 0x9;
inline constexpr std::uint8_t opPong = 0xA;

inline bool isControlOpcode(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

// Control frames carry at most 125 payload bytes (RFC 6455 §5.5).
inline constexpr std::size_t maxControlPayload = 125;
// 2 fixed bytes, up to 8 of extended length, 4 of masking key.
inline constexpr std::size_t maxFrameHeaderSize = 14;

using MaskingKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
    bool fin = true;
    std::uint8_t rsv = 0; // RSV1..RSV3 as a 3-bit value: RSV1 = 4, RSV2 = 2, RSV3 = 1
    std::uint8_t opcode = opBinary;
    bool masked = false;
    std::uint64_t length = 0; // payload length
    MaskingKey key{};         // meaningful when masked
};

// Writes the header with its length in the shortest form (RFC 6455 §5.2: "the minimal
// number of bytes MUST be used") and returns the number of bytes written. `length` must
// not have its top bit set.
std::size_t encodeFrameHeader(const FrameHeader& header,
                              std::span<std::uint8_t, maxFrameHeaderSize> out);

// The fields of the first two header bytes; `length` holds the 7-bit length field, where
// 126 and 127 announce a 16- or 64-bit extended length.
FrameHeader decodeFrameStart(std::uint8_t first, std::uint8_t second);

// Bytes of extended length announced by a 7-bit length field: 0, 2 or 8.
std::size_t extendedLengthSize(std::uint64_t lengthField);

// The big-endian value of a 2- or 8-byte extended length.
std::uint64_t decodeExtendedLength(std::span<const std::uint8_t> bytes);

// Decodes a whole header from the front of `bytes` into `header` and returns its size, or
// 0 when `bytes` holds only part of it. No rule is checked.
std::size_t decodeFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader& header);

// XORs a whole payload with the key (RFC 6455 §5.3): byte i with key byte i % 4.
void maskBytes(std::span<std::uint8_t> data, const MaskingKey& key);

} // namespace platform
