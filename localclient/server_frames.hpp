// Every frame the server writes itself, free of sockets: a server's frames are unmasked, a
// header of 2, 4 or 10 bytes (the first byte: FIN, RSV and opcode; then the length in its
// shortest form) and the payload as it is. The batches of messages, the faults and the close
// frames of a connection's end are all built here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace localclient {

// A close frame's reason at most: a control frame carries at most 125 bytes, 2 of them the code.
inline constexpr std::size_t maxCloseReason = 123;

// A frame header, held without an allocation.
struct FrameHeader {
    std::array<char, 10> bytes{};
    std::size_t size = 0;
    std::string_view view() const noexcept { return {bytes.data(), size}; }
};
FrameHeader frameHeaderOf(unsigned firstByte, std::uint64_t length) noexcept;

// The header of a final, unmasked binary frame carrying `payload` bytes.
inline FrameHeader binaryFrameHeader(std::uint64_t payload) noexcept {
    return frameHeaderOf(0x82, payload);
}

// The same as bytes of its own.
std::string frameHeader(unsigned firstByte, std::uint64_t length);

// A ping frame of `bytes` bytes of payload ('p' each).
std::string pingFrame(std::uint64_t bytes);

// A close frame with any code and the reason, cut to maxCloseReason bytes.
std::string closeFrame(std::uint64_t code, std::string_view reason);

} // namespace localclient
