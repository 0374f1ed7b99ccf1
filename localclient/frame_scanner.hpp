// The frame structure of what a client sends, followed byte by byte as the bytes arrive and
// before the WebSocket layer acts on them: where each frame header ends and its payload
// begins, the masking bit and key, the 7-, 16- or 64-bit length, the opcode, and the running
// total of the data message under way. It knows at once when a header takes its message over
// the largest size allowed, and when a close frame carries a code that no rule defines, so the
// connection can be answered as soon as the header (or the code) is whole rather than when
// payload follows. Everything else about frames (reserved bits, unmasked or fragmented control
// frames, continuations out of place) is left to the WebSocket layer, which fails such a
// connection itself. Free of sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace localclient {

class FrameScanner {
public:
    enum class Verdict {
        fine,
        overLimit,          // a data frame header takes its message over the limit
        undefinedCloseCode, // a close frame's code is 5000 or above
    };

    explicit FrameScanner(std::uint64_t maxMessage = 0) noexcept : maxMessage_(maxMessage) {}

    // Takes the next bytes of the stream and returns how many of them it took: all of them,
    // or those before the byte that broke a rule (verdict() says which; from then on it
    // takes none).
    std::size_t scan(unsigned char const* bytes, std::size_t count) noexcept;

    Verdict verdict() const noexcept { return verdict_; }
    // The close code of the close frame that broke the rule.
    std::uint16_t closeCode() const noexcept { return closeCode_; }

    // Whether a frame has begun and not ended, or a data message has begun and its final
    // frame has not ended: between messages the stream is idle.
    bool underWay() const noexcept { return inMessage_ || headerBytes_ > 0 || remaining_ > 0; }
    // Whether a data message has begun and its final frame has not ended.
    bool inMessage() const noexcept { return inMessage_; }
    // Payload bytes of the data message under way (or of the last one) taken so far.
    std::uint64_t messageBytes() const noexcept { return messageBytes_; }
    // Payload bytes of all data frames taken so far.
    std::uint64_t dataBytes() const noexcept { return dataBytes_; }

private:
    bool headerDone() noexcept; // false when the header breaks a rule

    std::uint64_t maxMessage_;
    Verdict verdict_ = Verdict::fine;
    std::uint16_t closeCode_ = 0;

    // The frame under way.
    std::array<unsigned char, 14> header_{};
    std::size_t headerBytes_ = 0; // of the header, while it arrives
    std::size_t headerSize_ = 2;  // once its second byte is known
    std::uint8_t opcode_ = 0;
    bool fin_ = false;
    std::array<unsigned char, 4> key_{};
    std::uint64_t remaining_ = 0; // payload bytes still to come
    std::uint64_t payloadSeen_ = 0;

    // The data message under way.
    bool inMessage_ = false;
    std::uint64_t messageTotal_ = 0; // the lengths its frames announced
    std::uint64_t messageBytes_ = 0;
    std::uint64_t dataBytes_ = 0;
};

} // namespace localclient
