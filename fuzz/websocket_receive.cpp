// The WebSocket receive path: any bytes from the server, followed by the end of the stream,
// end in whole messages and then one of the defined failures, exactly as a model of the
// rules of RFC 6455 §5 predicts; and what the client writes back is well-formed masked
// client frames: a pong for each ping, and at most one close frame, only as the answer to a
// close or a violation.
//
// Input: the first byte picks the mode. Odd: the bytes that follow are a handshake answer
// (every "@ACCEPT@" replaced by the accept value of the key the client sent) and frames;
// even: frames on a connection whose handshake is done.
#include "fuzz/check.hpp"
#include "fuzz/targets.hpp"
#include "platform/failure.hpp"
#include "platform/frame.hpp"
#include "platform/handshake.hpp"
#include "platform/websocket.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fuzz {

namespace {

constexpr std::string_view acceptMarker = "@ACCEPT@";
constexpr std::string_view hostAndPort = "localhost:1977";

struct ControlWrite {
    std::uint8_t opcode;
    std::string payload;
};

// What the client is expected to make of the server's bytes.
struct Outcome {
    std::vector<std::string> messages;
    std::string failure;
    std::vector<ControlWrite> writes;
};

// Well-formed UTF-8, decoded code point by code point (RFC 3629).
bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t count = lead < 0x80       ? 1
                            : lead >> 5 == 6  ? 2
                            : lead >> 4 == 14 ? 3
                            : lead >> 3 == 30 ? 4
                                              : 0;
        if (count == 0 || i + count > text.size()) return false;
        std::uint32_t point = count == 1 ? lead : lead & (0x7F >> count);
        for (std::size_t k = 1; k < count; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if (next >> 6 != 2) return false;
            point = point << 6 | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[count] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += count;
    }
    return true;
}

std::string statusName(std::uint16_t code) {
    switch (code) {
    case 1000:
        return " (normal)";
    case 1001:
        return " (going away)";
    case 1002:
        return " (protocol error)";
    case 1003:
        return " (unsupported data)";
    case 1005:
        return " (no status)";
    case 1006:
        return " (abnormal closure)";
    case 1007:
        return " (invalid payload data)";
    case 1008:
        return " (policy violation)";
    case 1009:
        return " (message too big)";
    case 1010:
        return " (mandatory extension missing)";
    case 1011:
        return " (internal server error)";
    case 1015:
        return " (TLS handshake error)";
    default:
        return "";
    }
}

std::string closeFailure(std::uint16_t code, std::string_view reason) {
    std::string text = "websocket: close " + std::to_string(code) + statusName(code);
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}

// Runs the bytes through the rules: messages until the first failure.
Outcome model(std::string_view bytes) {
    Outcome out;
    std::size_t pos = 0;
    const std::string eof = closeFailure(1006, "unexpected EOF");
    const auto violation = [&](const std::string& text) {
        std::string payload{'\x03', '\xEA'};
        payload += text.substr(0, 123);
        out.writes.push_back({platform::opClose, payload});
        out.failure = "websocket: " + text;
        return out;
    };
    const auto available = [&](std::uint64_t count) { return bytes.size() - pos >= count; };
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    std::string message;
    bool inProgress = false;
    std::uint64_t total = 0;
    for (;;) {
        if (!available(2)) return out.failure = eof, out;
        const std::uint8_t first = byte(pos), second = byte(pos + 1);
        pos += 2;
        const bool fin = first & 0x80;
        const unsigned opcode = first & 0x0F;
        const bool control = opcode >= 8 && opcode <= 10;
        std::uint64_t length = second & 0x7F;
        if (first & 0x70) {
            constexpr char hex[] = "0123456789abcdef";
            return violation(std::string("unexpected reserved bits 0x") + hex[(first & 0x70) >> 4] +
                             '0');
        }
        if (opcode == 0 && !inProgress) return violation("continuation after final message frame");
        if ((opcode == 1 || opcode == 2) && inProgress)
            return violation("message start before final message frame");
        if (control && length > 125) return violation("control frame length > 125");
        if (control && !fin) return violation("control frame not final");
        if (opcode > 2 && !control) return violation("unknown opcode " + std::to_string(opcode));
        if (length >= 126) {
            const std::size_t size = length == 126 ? 2 : 8;
            if (!available(size)) return out.failure = eof, out;
            length = 0;
            for (std::size_t i = 0; i < size; ++i)
                length = length << 8 | byte(pos + i);
            pos += size;
        }
        constexpr std::uint64_t largest = 0x7FFF'FFFF'FFFF'FFFF;
        if (length > largest || (!control && length > largest - total)) {
            out.failure = "websocket: read limit exceeded";
            return out;
        }
        if (second & 0x80) return violation("incorrect mask flag");
        if (!available(length)) return out.failure = eof, out;
        const std::string_view payload = bytes.substr(pos, static_cast<std::size_t>(length));
        pos += payload.size();
        if (!control) {
            total += length;
            message += payload;
            inProgress = !fin;
            if (fin) {
                out.messages.push_back(std::move(message));
                message.clear();
                total = 0;
            }
            continue;
        }
        if (opcode == platform::opPong) continue;
        if (opcode == platform::opPing) {
            out.writes.push_back({platform::opPong, std::string(payload)});
            continue;
        }
        if (payload.size() < 2) {
            out.writes.push_back({platform::opClose, ""});
            out.failure = closeFailure(1005, "");
            return out;
        }
        const auto code = static_cast<std::uint16_t>(byte(pos - payload.size()) << 8 |
                                                     byte(pos - payload.size() + 1));
        const bool validCode = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                               (code >= 3000 && code <= 4999);
        if (!validCode) return violation("invalid close code");
        if (!isUtf8(payload.substr(2))) return violation("invalid utf8 payload in close frame");
        out.writes.push_back({platform::opClose, std::string(payload.substr(0, 2))});
        out.failure = closeFailure(code, payload.substr(2));
        return out;
    }
}

// Splits what the client wrote into frames, checking that each is a whole, final, masked
// control frame of at most 125 bytes; gives their opcodes and unmasked payloads.
std::vector<ControlWrite> clientControlFrames(std::string_view bytes) {
    std::vector<ControlWrite> frames;
    while (!bytes.empty()) {
        platform::FrameHeader header;
        const std::size_t headerSize = platform::decodeFrameHeader(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, header);
        FUZZ_EXPECT(headerSize != 0);
        FUZZ_EXPECT(header.fin && header.rsv == 0 && header.masked);
        FUZZ_EXPECT(header.opcode == platform::opPong || header.opcode == platform::opClose);
        FUZZ_EXPECT(header.length <= platform::maxControlPayload);
        FUZZ_EXPECT(bytes.size() - headerSize >= header.length);
        // The shortest length form (RFC 6455 §5.2).
        FUZZ_EXPECT(headerSize == 6);
        std::string payload(bytes.substr(headerSize, static_cast<std::size_t>(header.length)));
        platform::maskBytes({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()},
                            header.key);
        bytes.remove_prefix(headerSize + payload.size());
        frames.push_back({header.opcode, std::move(payload)});
    }
    return frames;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Reads what is there without waiting (or, with `untilHeaderEnd`, until an HTTP header has
// arrived, waiting at most a few seconds).
std::string readFromClient(int fd, bool untilHeaderEnd) {
    std::string bytes;
    for (;;) {
        if (untilHeaderEnd && bytes.find("\r\n\r\n") != std::string::npos) return bytes;
        if (untilHeaderEnd) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 5000) <= 0) return bytes;
        }
        char chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            bytes.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            if (!untilHeaderEnd || count == 0) return bytes;
        }
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return; // the client is gone; what it made of the rest is checked
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

} // namespace

int websocketReceive(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool withHandshake = data[0] & 1;
    const std::string input(bytesOf(data + 1, size - 1));

    int pair[2];
    FUZZ_EXPECT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // Room for everything the client may write back, so that no pong waits for a reader.
    const int room = 1 << 20;
    for (const int end : pair) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    const int server = pair[1];

    std::string serverBytes = input;
    std::string request;
    // Frames alone that surely fit the socket's buffer go in at once; otherwise, and when a
    // handshake needs the key the client sends first, a thread plays the server.
    constexpr std::size_t surelyFits = 64 * 1024;
    const auto serve = [&] {
        if (withHandshake) {
            request = readFromClient(server, true);
            const std::size_t at = request.find("Sec-WebSocket-Key: ");
            const std::string key = at == std::string::npos ? "" : request.substr(at + 19, 24);
            serverBytes = replaceAll(input, acceptMarker, platform::computeAcceptValue(key));
        }
        writeAll(server, serverBytes);
        ::shutdown(server, SHUT_WR);
    };
    std::thread writer;
    if (withHandshake || input.size() > surelyFits) {
        writer = std::thread(serve);
    } else {
        serve();
    }

    std::vector<std::string> messages;
    std::string failure;
    std::optional<std::string> handshakeFailure;
    {
        platform::WebSocket conn(pair[0]);
        try {
            if (withHandshake) {
                platform::completeOpeningHandshake(
                    conn, hostAndPort, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            }
        } catch (const platform::Failure& f) {
            handshakeFailure = f.text();
        }
        if (!handshakeFailure) {
            for (;;) {
                try {
                    const platform::Buffer message = platform::receiveMessage(conn);
                    messages.emplace_back(message.view());
                } catch (const platform::Failure& f) {
                    failure = f.text();
                    break;
                }
            }
            // A failed connection stays failed, with the same text.
            try {
                platform::receiveMessage(conn);
                FUZZ_EXPECT(!"a receive after a failure succeeded");
            } catch (const platform::Failure& f) {
                FUZZ_EXPECT(f.text() == failure);
            }
        }
    }
    if (writer.joinable()) writer.join();
    std::string written = readFromClient(server, false);
    ::close(server);

    // The server side took the handshake request; nothing else comes before the answer.
    if (withHandshake) {
        FUZZ_EXPECT(request.rfind("GET / HTTP/1.1\r\n", 0) == 0);
        FUZZ_EXPECT(request.size() >= 4 && request.substr(request.size() - 4) == "\r\n\r\n");
    }
    std::string_view frames = serverBytes;
    if (withHandshake) {
        const std::size_t end = platform::findHeaderEnd(serverBytes);
        if (handshakeFailure) {
            FUZZ_EXPECT(isOneOf(*handshakeFailure,
                                {"websocket: bad handshake",
                                 "websocket: connection closed before the end of the handshake "
                                 "answer",
                                 "websocket: handshake answer header too large"}) ||
                        handshakeFailure->rfind("websocket: malformed HTTP ", 0) == 0);
            FUZZ_EXPECT(written.empty());
            return 0;
        }
        FUZZ_EXPECT(end != std::string::npos);
        frames.remove_prefix(end);
    }
    const Outcome expected = model(frames);
    FUZZ_EXPECT(messages == expected.messages);
    FUZZ_EXPECT(failure == expected.failure);
    const std::vector<ControlWrite> writes = clientControlFrames(written);
    FUZZ_EXPECT(writes.size() == expected.writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        FUZZ_EXPECT(writes[i].opcode == expected.writes[i].opcode);
        FUZZ_EXPECT(writes[i].payload == expected.writes[i].payload);
    }
    return 0;
}

} // namespace fuzz
