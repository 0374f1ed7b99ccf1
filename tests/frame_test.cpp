/*
 * Checks the frame header codec and the payload masking against fixed bytes and a plain reference.
 * Header cases run both ways: a header is encoded and compared with its expected bytes, then those
 * bytes are decoded and compared field by field. The two decoding steps, frame start and extended
 * length, are also called on their own. Masking is compared with a byte-by-byte loop over many
 * offsets and lengths, because a faster implementation could differ only at some of them.
 */
#include "platform/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::FrameHeader;
using platform::MaskingKey;

// The encoder fills a buffer of the largest header size and returns how much it used; only that
// part is kept, so a wrong size shows up as a mismatch.
std::vector<std::uint8_t> encode(const FrameHeader& header) {
    std::array<std::uint8_t, platform::maxFrameHeaderSize> out{};
    const std::size_t size = platform::encodeFrameHeader(header, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)};
}

TEST(FrameHeader, EncodesLengthsInShortestFormAndDecodesThemBack) {
    const MaskingKey key{0xA1, 0xB2, 0xC3, 0xD4};
    struct Case {
        FrameHeader header;
        std::vector<std::uint8_t> wire;
    };
    // Lengths sit on both sides of each change of form: 125 fits the second byte, 126 to 0xFFFF
    // take marker 0x7E and two bytes, and 0x10000 takes 0x7F and eight. In the ping case 0xD9 is
    // 0x80 (fin) | 5 << 4 (rsv) | 9 (opcode).
    const Case cases[] = {
        {{.fin = true, .opcode = platform::opBinary, .masked = true, .length = 1, .key = key},
         {0x82, 0x81, 0xA1, 0xB2, 0xC3, 0xD4}},
        {{.fin = true, .opcode = platform::opBinary, .length = 0}, {0x82, 0x00}},
        {{.fin = false, .opcode = platform::opText, .length = 125}, {0x01, 0x7D}},
        {{.fin = true, .opcode = platform::opContinuation, .length = 126},
         {0x80, 0x7E, 0x00, 0x7E}},
        {{.fin = true, .opcode = platform::opBinary, .masked = true, .length = 4096, .key = key},
         {0x82, 0xFE, 0x10, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
        {{.fin = true, .opcode = platform::opBinary, .length = 0xFFFF}, {0x82, 0x7E, 0xFF, 0xFF}},
        {{.fin = true, .opcode = platform::opBinary, .length = 0x10000},
         {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
        {{.fin = true, .rsv = 5, .opcode = platform::opPing, .length = 3}, {0xD9, 0x03}},
        {{.fin = false, .opcode = platform::opBinary, .length = 0x0102030405060708ULL},
         {0x02, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.length);
        EXPECT_EQ(encode(c.header), c.wire);
        FrameHeader decoded;
        ASSERT_EQ(platform::decodeFrameHeader(c.wire, decoded), c.wire.size());
        EXPECT_EQ(decoded.fin, c.header.fin);
        EXPECT_EQ(decoded.rsv, c.header.rsv);
        EXPECT_EQ(decoded.opcode, c.header.opcode);
        EXPECT_EQ(decoded.masked, c.header.masked);
        EXPECT_EQ(decoded.length, c.header.length);
        // An unmasked header carries no key on the wire, so there is nothing to compare.
        if (c.header.masked) {
            EXPECT_EQ(decoded.key, c.header.key);
        }
        // Every proper prefix is reported as incomplete.
        for (std::size_t size = 0; size < c.wire.size(); ++size) {
            EXPECT_EQ(platform::decodeFrameHeader({c.wire.data(), size}, decoded), 0u) << size;
        }
    }
}

TEST(FrameHeader, DecodesFrameStartAndExtendedLengthSeparately) {
    // 0xF3 is 1 111 0011 in bits: fin, rsv 7, opcode 3. 0xFF is the mask bit plus 127, which at
    // this stage is still the marker for an eight-byte length.
    const FrameHeader start = platform::decodeFrameStart(0xF3, 0xFF);
    EXPECT_TRUE(start.fin);
    EXPECT_EQ(start.rsv, 7);
    EXPECT_EQ(start.opcode, 3);
    EXPECT_TRUE(start.masked);
    EXPECT_EQ(start.length, 127u);
    EXPECT_EQ(platform::extendedLengthSize(125), 0u);
    EXPECT_EQ(platform::extendedLengthSize(126), 2u);
    EXPECT_EQ(platform::extendedLengthSize(127), 8u);
    // Big-endian, with the top bit set: the value must come through unchanged.
    const std::uint8_t top[8] = {0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(platform::decodeExtendedLength(top), 0x8000000000000001ULL);
}

// The byte-by-byte definition of RFC 6455 §5.3.
std::string maskedReference(std::string data, const MaskingKey& key) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(data[i] ^ key[i % 4]);
    }
    return data;
}

TEST(Masking, MatchesTheDefinitionAtEveryLengthAndAlignment) {
    const MaskingKey key{0x37, 0xFA, 0x21, 0x3D};
    // Ranges end at 72 at the latest, so at least 8 of the 80 bytes always follow them.
    std::string source(80, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 7 + 1);
    // Nine consecutive starts cover every offset within an 8-byte word, wherever the string's
    // storage begins.
    for (std::size_t start = 0; start < 9; ++start) { // unaligned starts
        for (std::size_t length = 0; length + start <= 72; ++length) {
            // Guard bytes around the masked range catch writes past either end.
            std::string buffer = source;
            auto* data = reinterpret_cast<std::uint8_t*>(buffer.data()) + start;
            platform::maskBytes({data, length}, key);
            // The key restarts at the range's first byte, not the buffer's: with start 3, byte 3
            // is masked with key[0].
            const std::string expected = source.substr(0, start) +
                                         maskedReference(source.substr(start, length), key) +
                                         source.substr(start + length);
            ASSERT_EQ(buffer, expected) << start << ' ' << length;
        }
    }
}

} // namespace
