// The floor for a WebSocket local client: plays the local client for exactly binarysend's
// scenario, as cheaply as the framing allows, so that localclient can be measured against it.
//
// One connection at a time on blocking sockets. After the opening handshake it reads frames
// through a 1 MiB read buffer (a frame payload larger than what is buffered is read straight
// into the message), unmasks in 64-bit words while copying into the message, and answers each
// whole message:
//   self-address request  -> 02 and a fixed 96-byte address
//   send request          -> a received message (with a fixed 32-byte SURB when asked for)
//   reply request         -> a received message without SURB
//   anything else         -> an error response (00 and a text)
// An answer is one unmasked frame, written with one sendmsg of header + head + message bytes
// straight from the request's buffer, which is then reused for the next message. Pings get
// pongs, a close frame is answered and ends the connection, as does the end of the stream;
// then it accepts the next connection. SIGTERM or SIGINT ends it with status 0.
//
// Usage: bench_responder [--port N] [--host ADDRESS]
//   --port  default 1977; 0 takes any free port
//   --host  the address to listen on (default 127.0.0.1)
// Prints "responder: listening on ws://ADDRESS:PORT" on standard error once it accepts.
#include "plain.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <sys/uio.h>

namespace {

constexpr const char* program = "responder";
constexpr std::size_t readBufferSize = std::size_t{1} << 20;
// A frame payload with at least this much left, and nothing buffered, is read into the message.
constexpr std::uint64_t directReadMin = 64 << 10;
constexpr std::size_t maxRequestHeader = 16 << 10;
constexpr std::uint64_t maxMessage = (std::uint64_t{1} << 30) + 4096;
constexpr std::size_t addressLength = 96;
constexpr std::size_t surbLength = 32;
constexpr std::size_t sendHeadSize = 2 + addressLength + 8;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

using bench::Bytes;

struct Connection {
    int fd;
    std::unique_ptr<char[]> in{new char[readBufferSize]};
    std::size_t pos = 0; // unread bytes are in[pos, end)
    std::size_t end = 0;
};

// Prints what ended a connection; returns false, for `return ended(...)`.
bool ended(std::string_view what, int error = 0) {
    std::fprintf(stderr, "%s: connection: %.*s%s%s\n", program, static_cast<int>(what.size()),
                 what.data(), error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
    return false;
}

// recv that retries EINTR unless asked to stop; 0 at end of stream, -1 on failure.
ssize_t receive(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t count = ::recv(fd, into, size, 0);
        if (count >= 0) return count;
        if (errno != EINTR) return ended("recv", errno), -1;
        if (stopRequested != 0) return -1;
    }
}

// Makes `count` bytes (far fewer than the buffer holds) available at c.pos.
bool need(Connection& c, std::size_t count) {
    while (c.end - c.pos < count) {
        if (c.pos + count > readBufferSize) {
            std::memmove(c.in.get(), c.in.get() + c.pos, c.end - c.pos);
            c.end -= c.pos;
            c.pos = 0;
        }
        const ssize_t got = receive(c.fd, c.in.get() + c.end, readBufferSize - c.end);
        if (got <= 0) return false;
        c.end += static_cast<std::size_t>(got);
    }
    return true;
}

bool sendAll(int fd, iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR && stopRequested == 0) continue;
            return errno == EINTR ? false : ended("sendmsg", errno);
        }
        for (; message.msg_iovlen > 0 && static_cast<std::size_t>(sent) >= message.msg_iov->iov_len;
             --message.msg_iovlen, ++message.msg_iov) {
            sent -= static_cast<ssize_t>(message.msg_iov->iov_len);
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

void putLength(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

std::uint64_t getLength(const char* bytes, std::size_t size = 8) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// One unmasked frame: its header and `head` in one block, then `body` from where it lies.
bool sendFrame(Connection& c, std::uint8_t opcode, std::string_view head,
               std::string_view body = {}) {
    const std::uint64_t length = head.size() + body.size();
    std::string block(1, static_cast<char>(0x80 | opcode));
    if (length <= 125) {
        block.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        block.push_back(126);
        block.push_back(static_cast<char>(length >> 8));
        block.push_back(static_cast<char>(length & 0xFF));
    } else {
        block.push_back(127);
        putLength(block, length);
    }
    block += head;
    iovec parts[2] = {{block.data(), block.size()}, {const_cast<char*>(body.data()), body.size()}};
    return sendAll(c.fd, parts, body.empty() ? 1 : 2);
}

void sendClose(Connection& c, std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    sendFrame(c, 0x8, {payload, 2});
}

// dst = src ^ key, eight bytes at a time; `phase` is the key byte src[0] is masked with, and
// the return value the one for the byte after. dst == src is allowed.
std::size_t unmask(char* dst, const char* src, std::size_t n, const unsigned char* key,
                   std::size_t phase) {
    unsigned char keyBytes[8];
    for (std::size_t i = 0; i < 8; ++i)
        keyBytes[i] = key[(phase + i) & 3];
    std::uint64_t word;
    std::memcpy(&word, keyBytes, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, src + i, 8);
        chunk ^= word;
        std::memcpy(dst + i, &chunk, 8);
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(src[i] ^ keyBytes[i & 7]);
    return (phase + n) & 3;
}

// Appends one frame's payload to the message.
bool readPayload(Connection& c, Bytes& message, std::uint64_t length, const unsigned char* key) {
    std::size_t phase = 0;
    while (length > 0) {
        if (c.pos < c.end) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(c.end - c.pos, length));
            message.reserveMore(take);
            phase = unmask(message.tail(), c.in.get() + c.pos, take, key, phase);
            message.commit(take);
            c.pos += take;
            length -= take;
        } else if (length >= directReadMin) {
            const std::size_t room = std::min<std::uint64_t>(
                length, message.reserveMore(std::min<std::uint64_t>(length, readBufferSize)));
            const ssize_t got = receive(c.fd, message.tail(), room);
            if (got <= 0) return got == 0 ? ended("end of stream inside a frame") : false;
            phase =
                unmask(message.tail(), message.tail(), static_cast<std::size_t>(got), key, phase);
            message.commit(static_cast<std::size_t>(got));
            length -= static_cast<std::uint64_t>(got);
        } else {
            c.pos = c.end = 0;
            if (!need(c, 1)) return ended("end of stream inside a frame");
        }
    }
    return true;
}

bool sendError(Connection& c, std::string_view text) {
    std::string response(1, '\0'); // the error tag
    response += text;
    return sendFrame(c, 0x2, response);
}

// Answers one whole message; the answer's body is a view of the request.
bool answer(Connection& c, const Bytes& message) {
    const char* m = message.data();
    const std::size_t size = message.size();
    std::string head(1, '\x01');
    if (size == 1 && m[0] == 2) return sendFrame(c, 0x2, "\x02" + std::string(addressLength, 'A'));
    if (size >= sendHeadSize && m[0] == 0 && (m[1] == 0 || m[1] == 1)) {
        const std::uint64_t length = getLength(m + 2 + addressLength);
        if (length != size - sendHeadSize) return sendError(c, "send request: wrong length");
        head.push_back(m[1]);
        if (m[1] == 1) {
            putLength(head, surbLength);
            head.append(surbLength, 'S');
        }
        putLength(head, length);
        return sendFrame(c, 0x2, head, {m + sendHeadSize, length});
    }
    if (size >= 17 && m[0] == 1) {
        const std::uint64_t surb = getLength(m + 1);
        if (surb > size - 17) return sendError(c, "reply request: SURB too long");
        const std::uint64_t length = getLength(m + 9 + surb);
        if (length != size - 17 - surb) return sendError(c, "reply request: wrong length");
        head.push_back('\0');
        putLength(head, length);
        return sendFrame(c, 0x2, head, {m + 17 + surb, length});
    }
    return sendError(c, "unknown request");
}

// base64(SHA-1(key + the WebSocket GUID)).
std::string acceptValue(std::string key) {
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    char accept[32];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
    return accept;
}

// Reads the upgrade request and answers 101; what follows the request stays buffered.
bool handshake(Connection& c) {
    std::size_t headerEnd = std::string_view::npos;
    for (std::size_t searched = 0; headerEnd == std::string_view::npos;) {
        headerEnd = std::string_view(c.in.get(), c.end).find("\r\n\r\n", searched);
        if (headerEnd != std::string_view::npos) break;
        if (c.end > maxRequestHeader) return ended("upgrade request header too large");
        searched = c.end < 3 ? 0 : c.end - 3;
        if (!need(c, c.end + 1)) return c.end == 0 ? false : ended("end of stream in the request");
    }
    headerEnd += 4;
    std::string key;
    std::string_view rest(c.in.get(), headerEnd);
    for (std::size_t eol; (eol = rest.find("\r\n")) != 0 && eol != std::string_view::npos;
         rest.remove_prefix(eol + 2)) {
        const std::string_view line = rest.substr(0, eol);
        constexpr std::string_view name = "sec-websocket-key:";
        if (line.size() > name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            std::string_view value = line.substr(name.size());
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            key = value.substr(0, value.find_last_not_of(" \t") + 1);
        }
    }
    c.pos = headerEnd;
    if (key.empty()) {
        constexpr std::string_view refusal =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ::send(c.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        return ended("upgrade request without Sec-WebSocket-Key");
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: ";
    reply += acceptValue(key);
    reply += "\r\n\r\n";
    iovec part{reply.data(), reply.size()};
    return sendAll(c.fd, &part, 1);
}

void serve(Connection& c) {
    if (!handshake(c)) return;
    Bytes message;
    bool inMessage = false;
    for (;;) {
        if (!need(c, 2)) {
            if (inMessage) ended("end of stream inside a message");
            return;
        }
        const auto* start = reinterpret_cast<const unsigned char*>(c.in.get() + c.pos);
        const std::uint8_t opcode = start[0] & 0x0F;
        const bool fin = (start[0] & 0x80) != 0;
        const std::uint64_t lengthField = start[1] & 0x7F;
        const std::size_t extended = lengthField == 126 ? 2 : lengthField == 127 ? 8 : 0;
        if ((start[0] & 0x70) != 0 || (start[1] & 0x80) == 0) {
            sendClose(c, 1002);
            return;
        }
        if (!need(c, 2 + extended + 4)) {
            ended("end of stream inside a frame header");
            return;
        }
        start = reinterpret_cast<const unsigned char*>(c.in.get() + c.pos);
        const std::uint64_t length =
            extended == 0 ? lengthField : getLength(c.in.get() + c.pos + 2, extended);
        unsigned char key[4];
        std::memcpy(key, start + 2 + extended, 4);
        c.pos += 2 + extended + 4;

        if (opcode >= 0x8) { // control frames: close, ping, pong
            if (length > 125 || !fin || opcode > 0xA) {
                sendClose(c, 1002);
                return;
            }
            if (!need(c, length)) {
                ended("end of stream inside a control frame");
                return;
            }
            char payload[125];
            unmask(payload, c.in.get() + c.pos, length, key, 0);
            c.pos += length;
            if (opcode == 0x8) { // answered with its status code alone
                sendFrame(c, 0x8, {payload, length >= 2 ? std::size_t{2} : 0});
                return;
            }
            if (opcode == 0x9 && !sendFrame(c, 0xA, {payload, length})) return;
            continue;
        }
        if (opcode > 0x2 || (opcode == 0) != inMessage) {
            sendClose(c, 1002);
            return;
        }
        if (length > maxMessage - message.size()) {
            sendClose(c, 1009);
            return;
        }
        if (!readPayload(c, message, length, key)) return;
        inMessage = !fin;
        if (fin) {
            if (!answer(c, message)) return;
            message.clear();
        }
    }
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_responder [--port N] [--host ADDRESS]\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    unsigned short port = 1977;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            port = bench::parsePort(program, argv[++i], true);
        } else if (option == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else {
            usage();
        }
    }
    bench::stopOnSignals(requestStop);

    // Without OpenSSL's configuration and tables; the first digest, which sets up the rest of
    // OpenSSL, is made before listening so that no connection waits for it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    acceptValue("");

    const bench::Listener listener = bench::listenOn(program, host, port);
    const bool v6 = std::strchr(host, ':') != nullptr;
    std::fprintf(stderr, "%s: listening on ws://%s%s%s:%u\n", program, v6 ? "[" : "", host,
                 v6 ? "]" : "", static_cast<unsigned>(listener.port));
    std::fflush(stderr);
    Connection c{-1};
    while (stopRequested == 0) {
        c.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            bench::die(program, "accept", errno);
        }
        const int on = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c.pos = c.end = 0;
        serve(c);
        ::close(c.fd);
    }
    ::close(listener.fd);
    return 0;
}
