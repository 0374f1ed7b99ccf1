/*
 * Follows a client's byte stream through two alternating states: collecting a header into header_,
 * and counting down the payload bytes in remaining_. Both states live in members, so scan() can be
 * given pieces cut at any byte; headerDone() runs once a header is whole and sets up the payload
 * state. The first broken rule sets verdict_, which nothing here resets, so later calls take no
 * bytes.
 */
#include "localclient/frame_scanner.hpp"

#include <algorithm>

namespace localclient {

namespace {

constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opClose = 0x8;

bool isControl(std::uint8_t opcode) noexcept {
    return (opcode & 0x8) != 0;
}

// Codes from 5000 up are defined by no rule; those below that the rules leave undefined
// (0-999, 1004-1006, 1015-2999) the WebSocket layer refuses itself.
bool undefinedCloseCode(std::uint16_t code) noexcept {
    return code >= 5000;
}

} // namespace

std::size_t FrameScanner::scan(unsigned char const* bytes, std::size_t count) noexcept {
    std::size_t i = 0;
    while (i < count && verdict_ == Verdict::fine) {
        if (remaining_ > 0) {
            bool const masked = (header_[1] & 0x80) != 0;
            // A close frame's code, as its two bytes arrive.
            while (opcode_ == opClose && payloadSeen_ < 2 && remaining_ > 0 && i < count) {
                auto const byte =
                    static_cast<unsigned char>(bytes[i] ^ (masked ? key_[payloadSeen_] : 0));
                // The code comes high byte first: 0x13 then 0x88 makes 5000, which ends the scan
                // with that second byte not taken.
                closeCode_ = static_cast<std::uint16_t>(closeCode_ << 8 | byte);
                if (payloadSeen_ == 1 && undefinedCloseCode(closeCode_)) {
                    verdict_ = Verdict::undefinedCloseCode;
                    return i;
                }
                ++payloadSeen_;
                --remaining_;
                ++i;
            }
            // Compared in 64 bits, so the cast cannot cut a large remaining_. The result is 0 when
            // the close code has just used up the input.
            auto const take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, count - i));
            if (!isControl(opcode_)) {
                messageBytes_ += take;
                dataBytes_ += take;
            }
            payloadSeen_ += take;
            remaining_ -= take;
            i += take;
            if (remaining_ == 0 && !isControl(opcode_) && fin_) inMessage_ = false;
            continue;
        }
        header_[headerBytes_++] = bytes[i];
        if (headerBytes_ == 2) {
            auto const length7 = header_[1] & 0x7f;
            // A masked frame with a 16-bit length has 2 + 2 + 4 = 8 header bytes; the largest sum,
            // 14, is the size of header_.
            headerSize_ = 2 +
                          (length7 == 126   ? 2
                           : length7 == 127 ? 8
                                            : 0) +
                          ((header_[1] & 0x80) != 0 ? 4 : 0);
        }
        if (headerBytes_ >= 2 && headerBytes_ == headerSize_ && !headerDone()) return i;
        ++i;
    }
    return i;
}

bool FrameScanner::headerDone() noexcept {
    fin_ = (header_[0] & 0x80) != 0;
    opcode_ = header_[0] & 0x0f;
    std::uint64_t length = header_[1] & 0x7f;
    std::size_t at = 2;
    if (length >= 126) {
        std::size_t const size = length == 126 ? 2 : 8;
        length = 0;
        for (std::size_t k = 0; k < size; ++k)
            length = length << 8 | header_[at++];
    }
    if ((header_[1] & 0x80) != 0) std::copy_n(header_.begin() + at, 4, key_.begin());
    headerBytes_ = 0;
    payloadSeen_ = 0;
    closeCode_ = 0;
    if (!isControl(opcode_)) {
        if (opcode_ != opContinuation) {
            inMessage_ = true;
            messageTotal_ = 0;
            messageBytes_ = 0;
        }
        // A length with its top bit set is over any limit (and is no length at all).
        if ((length >> 63) != 0 || length > maxMessage_ - std::min(messageTotal_, maxMessage_)) {
            verdict_ = Verdict::overLimit;
            headerBytes_ = headerSize_; // still under way: the header is held
            return false;
        }
        // The check above subtracts instead of adding, so no sum can wrap: with a limit of 100 and
        // 60 announced, 40 more pass and 41 do not.
        messageTotal_ += length;
        // An empty final frame has no payload whose end could close the message in scan(), so it
        // is closed here.
        if (length == 0 && fin_) inMessage_ = false;
    }
    remaining_ = length;
    return true;
}

} // namespace localclient
