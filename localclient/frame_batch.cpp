/*
 * Encodes a payload length in the shortest of three header forms, high byte first: 125 bytes give
 * a 2-byte header, 126 a 4-byte one (82 7e 00 7e) and 65536 a 10-byte one.
 */
#include "localclient/frame_batch.hpp"

namespace localclient {

FrameHeader binaryFrameHeader(std::uint64_t payload) noexcept {
    FrameHeader header;
    header.bytes[0] = '\x82'; // final, binary
    if (payload < 126) {
        header.bytes[1] = static_cast<char>(payload);
        header.size = 2;
    } else if (payload <= 0xffff) {
        header.bytes[1] = 126;
        header.bytes[2] = static_cast<char>(payload >> 8);
        header.bytes[3] = static_cast<char>(payload & 0xff);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i)
            header.bytes[2 + i] = static_cast<char>((payload >> (56 - 8 * i)) & 0xff);
        header.size = 10;
    }
    return header;
}

} // namespace localclient
