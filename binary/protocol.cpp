/*
 * Builds the binary requests as byte strings and takes responses apart into views. Encoders write
 * the tag first and their counts through appendLength; parseReceived reads counts back through
 * readLength. Decoders copy no payload, so their results last only as long as the response buffer.
 * A failed check calls platform::fail, and the code after it relies on that call not returning.
 */
#include "protocol.hpp"

#include "platform/failure.hpp"

namespace protocol {

namespace {

// The cast keeps bytes from 0x80 up positive where char is signed; sign extension would otherwise
// spoil the OR in readLength. The index is unchecked, so callers test the size first.
std::uint8_t byteAt(std::string_view bytes, std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

} // namespace

void appendLength(std::string& out, std::uint64_t length) {
    // Highest byte first: 300 (0x012C) becomes six zero bytes, then 01 2C.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
}

// Needs at least eight bytes, which the caller checks; bytes beyond them are ignored, so
// parseReceived can pass all of `rest`.
std::uint64_t readLength(std::string_view eightBytes) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < lengthFieldSize; ++i) {
        length = (length << 8) | byteAt(eightBytes, i);
    }
    return length;
}

std::string_view parseSelfAddressResponse(std::string_view rawResponse) {
    // The length is tested first, so an empty response fails without any byte being read.
    if (rawResponse.size() != 1 + selfAddressLength ||
        byteAt(rawResponse, 0) != selfAddressResponseTag) {
        platform::fail(invalidSelfAddressResponseText);
    }
    return rawResponse.substr(1);
}

// The recipient gets no length field, and messageLength must equal the byte count the caller sends
// after this head.
std::string makeSendRequestHead(std::string_view recipient, std::uint64_t messageLength,
                                bool withReplySurb) {
    std::string head;
    head.reserve(sendRequestOverhead + recipient.size());
    head.push_back(static_cast<char>(sendRequestTag));
    head.push_back(withReplySurb ? '\x01' : '\x00');
    head.append(recipient);
    appendLength(head, messageLength);
    return head;
}

std::string makeSendRequest(std::string_view recipient, std::string_view message,
                            bool withReplySurb) {
    std::string request = makeSendRequestHead(recipient, message.size(), withReplySurb);
    request.append(message);
    return request;
}

std::string makeReplyRequest(std::string_view message, std::string_view replySURB) {
    std::string request;
    request.reserve(1 + 2 * lengthFieldSize + replySURB.size() + message.size());
    request.push_back(static_cast<char>(replyRequestTag));
    appendLength(request, replySURB.size());
    request.append(replySURB);
    appendLength(request, message.size());
    request.append(message);
    return request;
}

Received parseReceived(std::string_view rawResponse) {
    if (rawResponse.empty()) platform::fail(truncatedReceivedResponseText);
    if (byteAt(rawResponse, 0) != receivedResponseTag) platform::fail(invalidReceivedResponseText);
    if (rawResponse.size() < 2) platform::fail(truncatedReceivedResponseText);
    const std::uint8_t flag = byteAt(rawResponse, 1);
    if (flag > 1) platform::fail(malformedReceivedResponseText);

    // `rest` always starts at a length field; the lengths are only ever compared with the
    // bytes actually present, so no arithmetic on them can wrap.
    std::string_view rest = rawResponse.substr(2);
    Received received;
    if (flag == 1) {
        if (rest.size() < lengthFieldSize) platform::fail(truncatedReceivedResponseText);
        const std::uint64_t surbLength = readLength(rest);
        rest.remove_prefix(lengthFieldSize);
        // The first test keeps the subtraction from wrapping. With 20 bytes left, a SURB of 12
        // leaves the 8 needed for the message length; 13 leaves 7 and fails.
        if (surbLength > rest.size() || rest.size() - surbLength < lengthFieldSize) {
            platform::fail(truncatedReceivedResponseText);
        }
        received.replySURB = rest.substr(0, surbLength);
        rest.remove_prefix(surbLength);
    }
    if (rest.size() < lengthFieldSize) platform::fail(truncatedReceivedResponseText);
    const std::uint64_t messageLength = readLength(rest);
    rest.remove_prefix(lengthFieldSize);
    // Equality rejects trailing bytes as well as missing ones; an empty message with length 0
    // passes.
    if (messageLength != rest.size()) platform::fail(invalidMessageLengthText);
    received.message = rest;
    return received;
}

} // namespace protocol
