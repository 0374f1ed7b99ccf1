/*
 * Builds WebSocket frames as byte strings: frameHeaderOf picks the length form, and the ping and
 * close builders append their payload to that header.
 */
#include "localclient/server_frames.hpp"

namespace localclient {

FrameHeader frameHeaderOf(unsigned firstByte, std::uint64_t length) noexcept {
    FrameHeader header;
    header.bytes[0] = static_cast<char>(firstByte & 0xff);
    if (length < 126) {
        header.bytes[1] = static_cast<char>(length);
        header.size = 2;
    } else if (length <= 0xffff) {
        // 126 announces a 16-bit length, high byte first: 300 (0x012C) gives 126, 0x01, 0x2C.
        header.bytes[1] = 126;
        header.bytes[2] = static_cast<char>(length >> 8);
        header.bytes[3] = static_cast<char>(length & 0xff);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i)
            header.bytes[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
        header.size = 10;
    }
    return header;
}

std::string frameHeader(unsigned firstByte, std::uint64_t length) {
    // The copy is needed: the view points into a temporary that dies with this statement.
    return std::string(frameHeaderOf(firstByte, length).view());
}

std::string pingFrame(std::uint64_t bytes) {
    return frameHeader(0x89, bytes) + std::string(static_cast<std::size_t>(bytes), 'p');
}

std::string closeFrame(std::uint64_t code, std::string_view reason) {
    // Cut before the header is built, so its length matches the payload: at most 2 + 123 = 125.
    reason = reason.substr(0, maxCloseReason);
    std::string frame = frameHeader(0x88, 2 + reason.size());
    // High byte first: 1000 (0x03E8) gives 0x03, 0xE8.
    frame += static_cast<char>((code >> 8) & 0xff);
    frame += static_cast<char>(code & 0xff);
    frame += reason;
    return frame;
}

} // namespace localclient
