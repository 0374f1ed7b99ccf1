/*
 * Turns raw request bytes into a typed request or a DecodeError, and builds the responses that go
 * the other way. decodeRequest picks the layout by the first byte and passes the whole input, tag
 * included, to decodeSend or decodeReply. Decoded fields are views, so the caller's bytes must
 * outlive the request, while the encoders return strings of their own.
 */
#include "localclient/codec.hpp"

#include "binary/protocol.hpp"

namespace localclient {

namespace {

Request decodeSend(std::string_view raw) {
    // Must come first: it keeps the subtraction that gives present from wrapping below zero.
    if (raw.size() < sendRequestHeadSize) return DecodeError{truncatedSendText};
    auto const flag = static_cast<std::uint8_t>(raw[1]);
    if (flag > 1) return DecodeError{invalidFlagText};
    auto const announced = readLength(raw.substr(2 + addressLength, lengthFieldSize));
    auto const present = raw.size() - sendRequestHeadSize;
    // The announced length must match exactly: 5 with 3 bytes present is truncated, 5 with 7 is
    // trailing.
    if (announced > present) return DecodeError{truncatedSendText};
    if (announced < present) return DecodeError{trailingSendText};
    return SendRequest{flag == 1, raw.substr(2, addressLength), raw.substr(sendRequestHeadSize)};
}

Request decodeReply(std::string_view raw) {
    // tag, S, SURB, M, message
    auto rest = raw.substr(1);
    if (rest.size() < lengthFieldSize) return DecodeError{truncatedReplyText};
    auto const surbLength = readLength(rest.substr(0, lengthFieldSize));
    rest.remove_prefix(lengthFieldSize);
    // Checked against the bytes left, with no addition that a huge length could overflow, and
    // before the cast, which then loses nothing. A length of 0 passes and gives an empty SURB.
    if (surbLength > rest.size()) return DecodeError{truncatedReplyText};
    auto const surb = rest.substr(0, static_cast<std::size_t>(surbLength));
    rest.remove_prefix(surb.size());
    if (rest.size() < lengthFieldSize) return DecodeError{truncatedReplyText};
    auto const announced = readLength(rest.substr(0, lengthFieldSize));
    rest.remove_prefix(lengthFieldSize);
    if (announced > rest.size()) return DecodeError{truncatedReplyText};
    if (announced < rest.size()) return DecodeError{trailingReplyText};
    return ReplyRequest{surb, rest};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

Request decodeRequest(std::string_view raw) {
    if (raw.empty()) return DecodeError{emptyRequestText};
    switch (static_cast<std::uint8_t>(raw[0])) {
    case protocol::selfAddressRequestTag:
        if (raw.size() != 1) return DecodeError{malformedSelfAddressText};
        return SelfAddressRequest{};
    case protocol::sendRequestTag:
        return decodeSend(raw);
    case protocol::replyRequestTag:
        return decodeReply(raw);
    default:
        return DecodeError{unknownTagText};
    }
}

std::string encodeSelfAddressResponse(std::string_view address) {
    std::string out;
    out.reserve(1 + address.size());
    out.push_back(static_cast<char>(protocol::selfAddressResponseTag));
    out.append(address);
    return out;
}

std::string encodeErrorResponse(std::string_view text) {
    std::string out;
    out.reserve(1 + text.size());
    out.push_back(static_cast<char>(protocol::errorResponseTag));
    out.append(text);
    return out;
}

// Stops after the message length, so a caller can send the message separately without copying it
// here; encodeReceived appends it.
std::string encodeReceivedHead(std::optional<std::string_view> replySurb,
                               std::uint64_t messageLength) {
    std::string out;
    out.reserve(2 + 2 * lengthFieldSize + (replySurb ? replySurb->size() : 0));
    out.push_back(static_cast<char>(protocol::receivedResponseTag));
    out.push_back(replySurb ? '\x01' : '\x00');
    // Presence decides, not size: an empty SURB still sets the flag to 1 and writes a zero length.
    if (replySurb) {
        appendLength(out, replySurb->size());
        out.append(*replySurb);
    }
    appendLength(out, messageLength);
    return out;
}

std::string encodeReceived(std::string_view message, std::optional<std::string_view> replySurb) {
    auto out = encodeReceivedHead(replySurb, message.size());
    out.append(message);
    return out;
}

void appendLength(std::string& out, std::uint64_t length) {
    // Highest byte first: 258 becomes six zero bytes, then 01 02.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((length >> shift) & 0xffU));
}

// Inverse of appendLength. A shorter view is read as far as it goes, so the decoders check the
// size before calling.
std::uint64_t readLength(std::string_view eightBytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < lengthFieldSize && i < eightBytes.size(); ++i)
        value = (value << 8) | static_cast<std::uint8_t>(eightBytes[i]);
    return value;
}

// Takes digits of either case, and one bad digit rejects the whole text. "7f" gives 7 * 16 + 15 =
// 127.
std::optional<std::string> parseHexAddress(std::string_view hex) {
    if (hex.size() != 2 * addressLength) return std::nullopt;
    std::string out;
    out.reserve(addressLength);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int const high = hexValue(hex[i]);
        int const low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

} // namespace

std::string formatHexAddress(std::string_view address) {
    std::string out;
    out.reserve(2 * address.size());
    // Unsigned, because a negative char shifted right would index before the digits.
    for (unsigned char const c : address) {
        out += hexDigits[c >> 4];
        out += hexDigits[c & 0xfU];
    }
    return out;
}

// Here count is in input bytes, not output characters: bytes 01 ab ff with count 2 give "01 ab
// ...".
std::string hexPrefix(std::string_view bytes, std::size_t count) {
    auto const& digits = hexDigits;
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < count; ++i) {
        if (i > 0) out.push_back(' ');
        auto const b = static_cast<std::uint8_t>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xfU]);
    }
    if (bytes.size() > count) out.append(" ...");
    return out;
}

} // namespace localclient
