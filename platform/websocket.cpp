#include "websocket.hpp"

#include "close_status.hpp"
#include "dial.hpp"
#include "failure.hpp"
#include "frame.hpp"
#include "handshake.hpp"
#include "proxy_guard.hpp"
#include "random.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Payload bytes per frame sent, and the size of the read buffer.
constexpr std::size_t frameSize = 4096;
constexpr std::size_t readBufferSize = 4096;
// Reads straight into a message take at most this much room ahead of the bytes.
constexpr std::size_t directReadChunk = std::size_t{1} << 20;
// A handshake answer header larger than this is refused.
constexpr std::size_t maxAnswerHeader = std::size_t{1} << 20;
// Pongs and close frames must go out within this.
constexpr auto controlWriteLimit = std::chrono::seconds(1);

constexpr Clock::time_point noDeadline = Clock::time_point::max();

// The texts of the protocol violations a received frame header can commit, in the order
// they are checked.
namespace violation {
constexpr std::string_view reservedBits = "unexpected reserved bits 0x";
constexpr std::string_view continuationAfterFinal = "continuation after final message frame";
constexpr std::string_view startBeforeFinal = "message start before final message frame";
constexpr std::string_view controlTooLong = "control frame length > 125";
constexpr std::string_view controlNotFinal = "control frame not final";
constexpr std::string_view unknownOpcode = "unknown opcode ";
constexpr std::string_view incorrectMask = "incorrect mask flag";
constexpr std::string_view invalidCloseCode = "invalid close code";
constexpr std::string_view invalidCloseReason = "invalid utf8 payload in close frame";
} // namespace violation

constexpr std::string_view readLimitText = "websocket: read limit exceeded";
constexpr std::string_view badHandshakeText = "websocket: bad handshake";
constexpr std::string_view closeSentText = "websocket: close sent";

// "tcp 127.0.0.1:40000->127.0.0.1:1977", as the connection is named in read and write texts.
std::string connectionName(int fd) {
    Endpoint local;
    Endpoint peer;
    local.size = peer.size = sizeof(sockaddr_storage);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.address), &local.size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.address), &peer.size) != 0 ||
        (local.family() != AF_INET && local.family() != AF_INET6)) {
        return "socket";
    }
    return "tcp " + endpointText(local) + "->" + endpointText(peer);
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the latter.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != noDeadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true; // the next call reports the error
    }
}

constexpr std::string_view timeoutText = "i/o timeout";

// How a write ended.
enum class Written {
    all,
    failed,           // with the errno value beside it
    timedOut,         // the limit passed before any byte went out
    timedOutMidFrame, // the limit passed after part of a frame went out: the framing is lost
    afterClose,       // refused: a close frame was sent already
};

struct WriteResult {
    Written outcome = Written::all;
    int error = 0; // the errno value of a failed write
};

} // namespace

struct WebSocket::State {
    explicit State(int fd) : socket(fd), name(connectionName(fd)) {}

    Socket socket;
    std::string name;
    std::array<char, readBufferSize> readBuffer;
    std::size_t readPos = 0;
    std::size_t readEnd = 0;
    bool closeSent = false;
    std::string brokenText; // set once a receive has failed: later ones fail alike
    MaskingKeySource keys;
    std::array<std::uint8_t, maxFrameHeaderSize + frameSize> scratch;
};

namespace {

using State = WebSocket::State;

// "read tcp 127.0.0.1:40000->127.0.0.1:1977: i/o timeout"
std::string ioText(const State& s, std::string_view operation, std::string_view reason) {
    std::string text(operation);
    text += ' ';
    text += s.name;
    text += ": ";
    text += reason;
    return text;
}

[[noreturn]] void failWrite(const State& s, const WriteResult& result) {
    if (result.outcome == Written::afterClose) fail(closeSentText);
    fail(ioText(s, "write",
                result.outcome == Written::failed ? systemErrorText(result.error)
                                                  : std::string(timeoutText)));
}

// Reads what is there, up to `size` bytes, waiting for at least one; 0 at end of stream.
std::size_t readSome(State& s, char* into, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const ssize_t count = ::recv(s.socket.get(), into, size, 0);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail(ioText(s, "read", systemErrorText(errno)));
        }
        if (!waitFor(s.socket.get(), POLLIN, deadline)) fail(ioText(s, "read", timeoutText));
    }
}

// Hands all of `data` to the kernel, continuing after partial sends.
WriteResult writeAll(State& s, const void* data, std::size_t size, int flags,
                     Clock::time_point deadline) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t count = ::send(s.socket.get(), bytes, size, flags | MSG_NOSIGNAL);
        if (count >= 0) {
            bytes += count;
            size -= static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Written::failed, errno};
        if (!waitFor(s.socket.get(), POLLOUT, deadline)) {
            return {bytes == data ? Written::timedOut : Written::timedOutMidFrame};
        }
    }
    return {};
}

[[noreturn]] void failUnexpectedEof() {
    fail(closeText(closeAbnormal, "unexpected EOF"));
}

// Makes `count` (at most the buffer's size) bytes available at readPos.
void require(State& s, std::size_t count) {
    while (s.readEnd - s.readPos < count) {
        if (s.readPos == s.readEnd) {
            s.readPos = s.readEnd = 0;
        } else if (s.readPos + count > s.readBuffer.size()) {
            std::memmove(s.readBuffer.data(), s.readBuffer.data() + s.readPos,
                         s.readEnd - s.readPos);
            s.readEnd -= s.readPos;
            s.readPos = 0;
        }
        const std::size_t arrived = readSome(s, s.readBuffer.data() + s.readEnd,
                                             s.readBuffer.size() - s.readEnd, noDeadline);
        if (arrived == 0) failUnexpectedEof();
        s.readEnd += arrived;
    }
}

const std::uint8_t* buffered(const State& s) {
    return reinterpret_cast<const std::uint8_t*>(s.readBuffer.data() + s.readPos);
}

// Appends a data frame's payload to the message. Payloads larger than the read buffer are
// read straight into the message, never past the frame's end, and room is made only for
// bytes about to arrive.
void readPayload(State& s, Buffer& message, std::uint64_t length) {
    while (length > 0) {
        const std::size_t available = s.readEnd - s.readPos;
        if (available > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(available, length));
            message.append({s.readBuffer.data() + s.readPos, take});
            s.readPos += take;
            length -= take;
        } else if (length >= s.readBuffer.size()) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, directReadChunk));
            char* into = message.prepare(chunk);
            const std::size_t room =
                std::min<std::uint64_t>(length, message.capacity() - message.size());
            const std::size_t count = readSome(s, into, room, noDeadline);
            if (count == 0) failUnexpectedEof();
            message.commit(count);
            length -= count;
        } else {
            require(s, 1);
        }
    }
}

// Sends a control frame within the control write limit; never after a close frame.
WriteResult writeControl(State& s, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    if (s.closeSent) return {Written::afterClose};
    std::array<std::uint8_t, maxFrameHeaderSize + maxControlPayload> frame;
    payload = payload.first(std::min(payload.size(), maxControlPayload));
    FrameHeader header;
    header.opcode = opcode;
    header.masked = true;
    header.length = payload.size();
    header.key = s.keys.next();
    const std::size_t headerSize = encodeFrameHeader(
        header, std::span<std::uint8_t, maxFrameHeaderSize>(frame.data(), maxFrameHeaderSize));
    std::memcpy(frame.data() + headerSize, payload.data(), payload.size());
    maskBytes({frame.data() + headerSize, payload.size()}, header.key);
    if (opcode == opClose) s.closeSent = true;
    return writeAll(s, frame.data(), headerSize + payload.size(), 0,
                    Clock::now() + controlWriteLimit);
}

// Answers a violation with a close frame of status 1002 carrying its text, then fails.
[[noreturn]] void failViolation(State& s, std::string_view text) {
    std::array<std::uint8_t, maxControlPayload> payload;
    payload[0] = closeProtocolError >> 8;
    payload[1] = closeProtocolError & 0xFF;
    const std::size_t reasonSize = std::min(text.size(), payload.size() - 2);
    std::memcpy(payload.data() + 2, text.data(), reasonSize);
    writeControl(s, opClose, {payload.data(), 2 + reasonSize}); // the violation is reported
    fail("websocket: " + std::string(text));
}

// Failures of a pong that leave the connection usable: the write limit passing before any
// byte of the frame went out, or a close frame already sent. A reset is not one of them: the
// failed send consumes it, and the next read would only see an end of stream. (writeAll
// retries EINTR and waits out EAGAIN itself, so neither reaches here.)
bool isPassingWriteFailure(const WriteResult& result) {
    return result.outcome == Written::timedOut || result.outcome == Written::afterClose;
}

Buffer receiveOn(State& s, Buffer message) {
    message.clear();
    bool inProgress = false; // a data frame without FIN has been taken
    std::uint64_t total = 0; // the message's payload bytes announced so far
    for (;;) {
        require(s, 2);
        FrameHeader header = decodeFrameStart(buffered(s)[0], buffered(s)[1]);

        // The checks of RFC 6455 §5.2 and §5.5, in this order.
        if (header.rsv != 0) {
            // The bits as they stand in the first byte, rsv << 4, in hex: "0x40" for RSV1.
            std::string text(violation::reservedBits);
            text += static_cast<char>('0' + header.rsv);
            text += '0';
            failViolation(s, text);
        }
        switch (header.opcode) {
        case opContinuation:
            if (!inProgress) failViolation(s, violation::continuationAfterFinal);
            break;
        case opText:
        case opBinary:
            if (inProgress) failViolation(s, violation::startBeforeFinal);
            break;
        case opClose:
        case opPing:
        case opPong:
            if (header.length > maxControlPayload) failViolation(s, violation::controlTooLong);
            if (!header.fin) failViolation(s, violation::controlNotFinal);
            break;
        default:
            failViolation(s, std::string(violation::unknownOpcode) + std::to_string(header.opcode));
        }
        s.readPos += 2;

        if (const std::size_t extended = extendedLengthSize(header.length); extended != 0) {
            require(s, extended);
            header.length = decodeExtendedLength({buffered(s), extended});
            s.readPos += extended;
        }
        const bool isData = !isControlOpcode(header.opcode);
        if (header.length > INT64_MAX ||
            (isData && header.length > static_cast<std::uint64_t>(INT64_MAX) - total)) {
            fail(readLimitText);
        }
        // A server must not mask its frames (RFC 6455 §5.1).
        if (header.masked) failViolation(s, violation::incorrectMask);

        if (isData) {
            total += header.length;
            readPayload(s, message, header.length);
            if (header.fin) return message;
            inProgress = true;
            continue;
        }

        const std::size_t payloadSize = static_cast<std::size_t>(header.length);
        require(s, payloadSize);
        std::array<std::uint8_t, maxControlPayload> payload;
        std::memcpy(payload.data(), buffered(s), payloadSize);
        s.readPos += payloadSize;

        if (header.opcode == opPong) continue;
        if (header.opcode == opPing) {
            const WriteResult result = writeControl(s, opPong, {payload.data(), payloadSize});
            if (result.outcome != Written::all && !isPassingWriteFailure(result)) {
                failWrite(s, result);
            }
            continue;
        }
        // A close frame (RFC 6455 §5.5.1, §7.1.5): answered with its status code alone.
        std::uint16_t code = closeNoStatus;
        std::string_view reason;
        if (payloadSize >= 2) {
            code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
            if (!isValidReceivedCloseCode(code)) failViolation(s, violation::invalidCloseCode);
            reason = {reinterpret_cast<const char*>(payload.data()) + 2, payloadSize - 2};
            if (!isValidUtf8(reason)) failViolation(s, violation::invalidCloseReason);
        }
        writeControl(s, opClose, {payload.data(), code == closeNoStatus ? 0u : 2u});
        fail(closeText(code, reason));
    }
}

} // namespace

WebSocket::WebSocket(int connectedSocket) : state_(std::make_unique<State>(connectedSocket)) {
    const int flags = ::fcntl(connectedSocket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(connectedSocket, F_SETFL, flags | O_NONBLOCK);
    }
}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

WebSocket openWebSocket(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds openingLimit) {
    const Clock::time_point deadline = Clock::now() + openingLimit;
    refuseProxyInCgi();
    // An IPv6 literal is written in brackets in the Host header and resolved without them.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    const std::string hostAndPort =
        (name.find(':') != std::string::npos ? '[' + name + ']' : name) + ':' +
        std::to_string(port);
    Socket socket = dialCandidates(resolve(name, port), deadline);
    WebSocket conn(socket.release());
    completeOpeningHandshake(conn, hostAndPort, deadline);
    return conn;
}

void completeOpeningHandshake(WebSocket& conn, std::string_view hostAndPort,
                              Clock::time_point deadline) {
    State& s = *conn.state_;
    const std::string key = makeHandshakeKey();
    const std::string request = makeHandshakeRequest(hostAndPort, key);
    if (const WriteResult result = writeAll(s, request.data(), request.size(), 0, deadline);
        result.outcome != Written::all) {
        failWrite(s, result);
    }

    // The answer is read through the read buffer; what follows its header stays there as
    // the first bytes of the first frame.
    std::string header;
    for (;;) {
        if (s.readPos == s.readEnd) {
            s.readPos = 0;
            s.readEnd = readSome(s, s.readBuffer.data(), s.readBuffer.size(), deadline);
            if (s.readEnd == 0) {
                fail("websocket: connection closed before the end of the handshake answer");
            }
        }
        const std::size_t searched = header.size();
        header.append(s.readBuffer.data() + s.readPos, s.readEnd - s.readPos);
        const std::size_t end = findHeaderEnd(header, searched);
        if (end != std::string::npos) {
            s.readPos = s.readEnd - (header.size() - end);
            header.resize(end);
            break;
        }
        s.readPos = s.readEnd;
        if (header.size() > maxAnswerHeader) fail("websocket: handshake answer header too large");
    }
    HandshakeAnswer answer;
    if (const std::string malformed = parseHandshakeAnswer(header, answer); !malformed.empty()) {
        fail(malformed);
    }
    if (!acceptsOpening(answer, key)) fail(badHandshakeText);
}

void sendBinary(WebSocket& conn, std::span<const std::string_view> pieces) {
    State& s = *conn.state_;
    if (s.closeSent) fail(closeSentText);
    std::uint64_t remaining = 0;
    for (const std::string_view piece : pieces)
        remaining += piece.size();

    // A frame goes out when it is full and more follows, or when the message ends; each in
    // one send, all but the last with MSG_MORE so the kernel fills segments despite no-delay.
    std::size_t pieceIndex = 0;
    std::size_t pieceOffset = 0;
    std::uint8_t opcode = opBinary;
    do {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, frameSize));
        remaining -= size;
        FrameHeader header;
        header.fin = remaining == 0;
        header.opcode = opcode;
        header.masked = true;
        header.length = size;
        header.key = s.keys.next();
        const std::size_t headerSize = encodeFrameHeader(
            header,
            std::span<std::uint8_t, maxFrameHeaderSize>(s.scratch.data(), maxFrameHeaderSize));
        std::uint8_t* payload = s.scratch.data() + headerSize;
        for (std::size_t copied = 0; copied < size;) {
            const std::string_view piece = pieces[pieceIndex];
            const std::size_t take = std::min(size - copied, piece.size() - pieceOffset);
            std::memcpy(payload + copied, piece.data() + pieceOffset, take);
            copied += take;
            pieceOffset += take;
            if (pieceOffset == piece.size()) {
                ++pieceIndex;
                pieceOffset = 0;
            }
        }
        maskBytes({payload, size}, header.key);
        const WriteResult result = writeAll(s, s.scratch.data(), headerSize + size,
                                            remaining > 0 ? MSG_MORE : 0, noDeadline);
        if (result.outcome != Written::all) failWrite(s, result);
        opcode = opContinuation;
    } while (remaining > 0);
}

void sendBinary(WebSocket& conn, std::string_view message) {
    sendBinary(conn, std::span<const std::string_view>(&message, 1));
}

Buffer receiveMessage(WebSocket& conn, Buffer storage) {
    State& s = *conn.state_;
    if (!s.brokenText.empty()) fail(s.brokenText);
    try {
        return receiveOn(s, std::move(storage));
    } catch (const Failure& failure) {
        s.brokenText = failure.text();
        throw;
    }
}

} // namespace platform
