/*
 * Converts WebSocket frame headers to and from bytes and applies the payload mask. Decoding works
 * in steps: the first two bytes tell how many more the header has, then the extended length and
 * key are read. The step functions can also serve a caller that reads a stream piece by piece.
 * Encoding writes the key but leaves the payload alone, so masking it is a separate call.
 */
#include "frame.hpp"

#include <cstring>

namespace platform {

std::size_t encodeFrameHeader(const FrameHeader& header,
                              std::span<std::uint8_t, maxFrameHeaderSize> out) {
    out[0] = static_cast<std::uint8_t>((header.fin ? 0x80 : 0) | ((header.rsv & 0x7) << 4) |
                                       (header.opcode & 0xF));
    const std::uint8_t maskBit = header.masked ? 0x80 : 0;
    std::size_t size = 2;
    if (header.length <= 125) {
        out[1] = static_cast<std::uint8_t>(maskBit | header.length);
    } else if (header.length <= 0xFFFF) {
        // A length of 300 is 0x012C, so a masked frame gets FE 01 2C here, then the key, 8 bytes
        // in all.
        out[1] = maskBit | 126;
        out[2] = static_cast<std::uint8_t>(header.length >> 8);
        out[3] = static_cast<std::uint8_t>(header.length);
        size = 4;
    } else {
        out[1] = maskBit | 127;
        for (int i = 0; i < 8; ++i) {
            // Most significant byte first: the shift runs from 56 down to 0.
            out[2 + i] = static_cast<std::uint8_t>(header.length >> (56 - 8 * i));
        }
        size = 10;
    }
    if (header.masked) {
        std::memcpy(out.data() + size, header.key.data(), header.key.size());
        size += header.key.size();
    }
    return size;
}

FrameHeader decodeFrameStart(std::uint8_t first, std::uint8_t second) {
    FrameHeader header;
    header.fin = (first & 0x80) != 0;
    header.rsv = static_cast<std::uint8_t>((first >> 4) & 0x7);
    header.opcode = first & 0xF;
    header.masked = (second & 0x80) != 0;
    header.length = second & 0x7F;
    return header;
}

std::size_t extendedLengthSize(std::uint64_t lengthField) {
    return lengthField == 126 ? 2 : lengthField == 127 ? 8 : 0;
}

std::uint64_t decodeExtendedLength(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes)
        value = (value << 8) | byte;
    return value;
}

std::size_t decodeFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader& header) {
    if (bytes.size() < 2) return 0;
    FrameHeader decoded = decodeFrameStart(bytes[0], bytes[1]);
    // Computed while `length` still holds the 7-bit field, which the extended value later
    // replaces.
    const std::size_t extended = extendedLengthSize(decoded.length);
    const std::size_t size = 2 + extended + (decoded.masked ? 4 : 0);
    // `header` is left untouched on a partial input, so the caller can retry with more bytes.
    if (bytes.size() < size) return 0;
    if (extended != 0) decoded.length = decodeExtendedLength(bytes.subspan(2, extended));
    if (decoded.masked) std::memcpy(decoded.key.data(), bytes.data() + 2 + extended, 4);
    header = decoded;
    return size;
}

// Applying the same key twice restores the data. The key position starts at 0 on each call, so a
// payload masked in pieces needs every piece but the last to be a multiple of 4 bytes.
void maskBytes(std::span<std::uint8_t> data, const MaskingKey& key) {
    std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Eight bytes at a time with the key repeated twice; memcpy keeps the word loop free of
    // aliasing and alignment assumptions, and compilers turn it into vector code.
    if (n >= 8) {
        std::uint8_t doubled[8];
        std::memcpy(doubled, key.data(), 4);
        std::memcpy(doubled + 4, key.data(), 4);
        std::uint64_t word;
        std::memcpy(&word, doubled, 8);
        // For 13 bytes this runs once and leaves 5, which take key bytes 0, 1, 2, 3, 0. The
        // position stays right because 8 is a multiple of the key size.
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            chunk ^= word;
            std::memcpy(p, &chunk, 8);
        }
    }
    // The rest, fewer than eight bytes, begins at key byte 0 again.
    for (std::size_t i = 0; i < n; ++i)
        p[i] ^= key[i & 3];
}

} // namespace platform
