/*
 * Plays the server's side of a WebSocket conversation for tests, including frames that break the
 * protocol on purpose. The builder functions turn a layout and a payload into wire bytes;
 * PeerConnection sends them and reads the client's bytes into one growing buffer with a read
 * position. ScriptedPeer listens from its construction on, run accepts one connection on a thread
 * and passes it to the script, and join returns what the client sent. Failures travel as
 * exceptions up to the edge of that thread, where they become a text that join reports.
 */
#include "tests/support/scripted_peer.hpp"

#include "platform/handshake.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peer {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so call it straight after the failed call.
[[noreturn]] void throwSystem(const std::string& what) {
    throw PeerError(what + ": " + std::strerror(errno));
}

// Waits for `events` until `deadline`; false on timeout.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as a
        // timeout. The time left is worked out anew after an interrupted poll.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        // A hang-up or an error also counts as ready; the caller's next recv or send tells which
        // it was.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throwSystem("poll");
    }
}

} // namespace

// The announced length goes into the header as it stands, even when it differs from the payload,
// which is how a test makes a frame that lies about its size.
std::string buildFrame(const FrameLayout& layout, std::string_view payload) {
    const std::uint64_t length = layout.announcedLength.value_or(payload.size());
    LengthForm form = layout.form;
    // From here on, shortest means the 7-bit length: 125 keeps it, 126 moves to sixteen and 65536
    // to sixtyFour. A longer form asked for by the caller is kept even for a small length.
    if (form == LengthForm::shortest) {
        form = length <= 125      ? LengthForm::shortest
               : length <= 0xFFFF ? LengthForm::sixteen
                                  : LengthForm::sixtyFour;
    }
    std::string frame;
    // The final-frame bit, three reserved bits and four opcode bits: fin with rsv 4 and opcode 1
    // gives 0x80 | 0x40 | 0x01 = 0xC1.
    frame += static_cast<char>((layout.fin ? 0x80 : 0) | ((layout.rsv & 7) << 4) |
                               (layout.opcode & 0xF));
    const int maskBit = layout.masked ? 0x80 : 0;
    if (form == LengthForm::shortest) {
        frame += static_cast<char>(maskBit | (length & 0x7F));
    } else if (form == LengthForm::sixteen) {
        // 126 announces two length bytes, the high one first: 300 is 0x012C and goes out as 0x01,
        // 0x2C.
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length);
    } else {
        // 127 announces eight length bytes, again from the highest down.
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>(length >> shift);
    }
    std::string body(payload);
    // The key goes before the body, and the masking works on the copy, leaving the caller's
    // payload alone.
    if (layout.masked) {
        frame.append(reinterpret_cast<const char*>(layout.key.data()), layout.key.size());
        platform::maskBytes({reinterpret_cast<std::uint8_t*>(body.data()), body.size()},
                            layout.key);
    }
    return frame + body;
}

// Takes a whole record apart, which must begin at a frame boundary, after the handshake, and end
// at one; otherwise it throws.
std::vector<ClientFrame> splitClientFrames(std::string_view bytes) {
    std::vector<ClientFrame> frames;
    while (!bytes.empty()) {
        ClientFrame frame;
        const std::size_t headerSize = platform::decodeFrameHeader(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, frame.header);
        // Subtracting the header from what is there, instead of adding it to the length, keeps a
        // huge announced length from wrapping round.
        if (headerSize == 0 || bytes.size() - headerSize < frame.header.length) {
            throw PeerError("partial client frame at the end");
        }
        const std::size_t size = headerSize + static_cast<std::size_t>(frame.header.length);
        // raw keeps the bytes as they were on the wire; only the separate payload copy is unmasked
        // below.
        frame.raw = bytes.substr(0, size);
        frame.payload = bytes.substr(headerSize, size - headerSize);
        if (frame.header.masked) {
            platform::maskBytes(
                {reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()},
                frame.header.key);
        }
        frames.push_back(std::move(frame));
        bytes.remove_prefix(size);
    }
    return frames;
}

FrameLayout layout(std::uint8_t opcode, bool fin) {
    FrameLayout result;
    result.opcode = opcode;
    result.fin = fin;
    return result;
}
// This and the next two change their own copy and return it, so they can be nested around layout()
// and leave the argument as it was.
FrameLayout withRsv(FrameLayout layout, std::uint8_t rsv) {
    layout.rsv = rsv;
    return layout;
}
FrameLayout masked(FrameLayout layout) {
    layout.masked = true;
    return layout;
}
// Announcing 10 over a payload of 3 bytes makes a frame whose last 7 bytes never come.
FrameLayout announcing(FrameLayout layout, std::uint64_t length, LengthForm form) {
    layout.announcedLength = length;
    layout.form = form;
    return layout;
}

std::string serverBinary(std::string_view payload, bool fin) {
    return buildFrame(layout(platform::opBinary, fin), payload);
}
std::string serverText(std::string_view payload, bool fin) {
    return buildFrame(layout(platform::opText, fin), payload);
}
std::string serverContinuation(std::string_view payload, bool fin) {
    return buildFrame(layout(platform::opContinuation, fin), payload);
}
std::string serverPing(std::string_view payload) {
    return buildFrame(layout(platform::opPing), payload);
}
std::string serverPong(std::string_view payload) {
    return buildFrame(layout(platform::opPong), payload);
}
std::string closePayload(std::uint16_t code, std::string_view reason) {
    // The code goes first, high byte before low: 1000 is 0x03E8 and becomes 0x03, 0xE8.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return payload;
}
std::string serverClose(std::uint16_t code, std::string_view reason) {
    return buildFrame(layout(platform::opClose), closePayload(code, reason));
}
std::string serverCloseEmpty() {
    return buildFrame(layout(platform::opClose), {});
}

// Each extra line must bring its own line end, because the blank line that closes the header is
// added directly after them.
std::string acceptAnswer(std::string_view key, std::string_view extraHeaderLines) {
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: ";
    answer += platform::computeAcceptValue(key);
    answer += "\r\n";
    answer += extraHeaderLines;
    answer += "\r\n";
    return answer;
}

// Takes over the descriptor, which the destructor closes.
PeerConnection::PeerConnection(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), timeout_(timeout) {
    // Without TCP_NODELAY the kernel could hold small sends back and join them, which would undo
    // the separate bytes of sendBytewise.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

PeerConnection::~PeerConnection() {
    close();
}

void PeerConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks it closed, so that the destructor does not close the number again after a script has
    // done so.
    fd_ = -1;
}

// The client sees the end of the stream, while its own bytes can still be read here.
void PeerConnection::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// Makes sure that at least `count` unread bytes are buffered, all under one deadline. A read may
// bring more; the surplus waits for the next call.
void PeerConnection::need(std::size_t count) {
    const Clock::time_point deadline = Clock::now() + timeout_;
    while (received_.size() - consumed_ < count) {
        if (!waitFor(fd_, POLLIN, deadline)) {
            throw PeerError("timed out waiting for " + std::to_string(count) +
                            " bytes from the client, " +
                            std::to_string(received_.size() - consumed_) + " arrived");
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            // Being told that data is ready does not guarantee any, so an empty read goes back to
            // waiting.
            if (errno == EINTR || errno == EAGAIN) continue;
            throwSystem("recv");
        }
        if (n == 0) throw PeerError("the client closed the connection early");
        received_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string PeerConnection::take(std::size_t count) {
    need(count);
    std::string bytes = received_.substr(consumed_, count);
    // Only the position moves. The bytes stay in received_, from which the whole record is taken
    // at the end.
    consumed_ += count;
    return bytes;
}

std::string PeerConnection::readBytes(std::size_t count) {
    return take(count);
}

HandshakeRequest PeerConnection::readHandshakeRequest() {
    std::size_t end;
    for (;;) {
        end = received_.find("\r\n\r\n", consumed_);
        if (end != std::string::npos) break;
        // Asking for one byte more than is unread forces a further read: with 40 unread bytes it
        // needs 41.
        need(received_.size() - consumed_ + 1);
    }
    HandshakeRequest request;
    // The 4 takes in the blank line, leaving the position at the first byte after the request,
    // where frames may already be waiting.
    request.raw = take(end + 4 - consumed_);
    std::string_view rest(request.raw);
    rest.remove_suffix(4);
    for (;;) {
        const std::size_t lineEnd = rest.find("\r\n");
        // For the last line lineEnd is npos and substr gives all the rest, so that line is stored
        // before the loop ends.
        request.lines.emplace_back(rest.substr(0, lineEnd));
        if (lineEnd == std::string_view::npos) break;
        rest.remove_prefix(lineEnd + 2);
    }
    for (const std::string& line : request.lines) {
        constexpr std::string_view keyHeader = "Sec-WebSocket-Key: ";
        // Matches only this exact spelling, with one space after the colon.
        if (line.starts_with(keyHeader)) request.key = line.substr(keyHeader.size());
    }
    return request;
}

void PeerConnection::acceptHandshake(const HandshakeRequest& request,
                                     std::string_view extraHeaderLines,
                                     std::string_view following) {
    // Answer and following bytes go out in one sendRaw call, so a client may receive its first
    // frames together with the handshake.
    sendRaw(acceptAnswer(request.key, extraHeaderLines) + std::string(following));
}

void PeerConnection::sendRaw(std::string_view bytes) {
    const Clock::time_point deadline = Clock::now() + timeout_;
    while (!bytes.empty()) {
        // A send that does not block lets the deadline hold against a client that has stopped
        // reading. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throwSystem("send");
            if (!waitFor(fd_, POLLOUT, deadline)) throw PeerError("timed out sending");
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Takes in whatever has arrived without waiting for more. True means the client is still
// connected; a reset counts as a close, not as a failure.
bool PeerConnection::drain() {
    while (!clientClosed_) {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
            clientClosed_ = true;
        } else if (errno == EAGAIN) {
            return true;
        } else if (errno != EINTR) {
            throwSystem("recv");
        }
    }
    return false;
}

// Returns false, rather than throwing, when the client goes away midway, since a client may
// rightly hang up on bad input before its end.
bool PeerConnection::sendBytewise(std::string_view bytes) {
    for (const char byte : bytes) {
        // Reading before each byte notices a client that has closed and keeps its own data from
        // piling up unread.
        if (!drain()) return false;
        const ssize_t n = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EPIPE && errno != ECONNRESET) throwSystem("send");
            // Picks up what the client sent before it left, so the record still has it.
            drain();
            clientClosed_ = true;
            return false;
        }
        // The pause gives the client time to read each byte by itself; 1000 bytes take at least
        // 0.3 s.
        std::this_thread::sleep_for(300us);
    }
    return true;
}

ClientFrame PeerConnection::readFrame() {
    // No frame header is shorter than two bytes.
    need(2);
    const std::size_t start = consumed_;
    platform::FrameHeader header;
    std::size_t headerSize = 0;
    for (;;) {
        // Fetched anew on each pass, since need may grow received_ and move its storage.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(received_.data() + consumed_);
        headerSize = platform::decodeFrameHeader({bytes, received_.size() - consumed_}, header);
        if (headerSize != 0) break;
        need(received_.size() - consumed_ + 1);
    }
    // Checked before take, which would otherwise wait for bytes of a length no test sends.
    if (header.length > (std::uint64_t{1} << 32)) throw PeerError("absurd client frame length");
    consumed_ += headerSize;
    ClientFrame frame;
    frame.header = header;
    frame.payload = take(static_cast<std::size_t>(header.length));
    if (header.masked) {
        platform::maskBytes(
            {reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()},
            header.key);
    }
    // Cut from the buffer, so it holds the header and the payload still masked, unlike
    // frame.payload.
    frame.raw = received_.substr(start, consumed_ - start);
    return frame;
}

// Control frames may come between the fragments of a message: they are kept in frames in their
// order of arrival but add nothing to the payload.
ClientMessage PeerConnection::readMessage() {
    ClientMessage message;
    for (;;) {
        ClientFrame frame = readFrame();
        const bool isData = !platform::isControlOpcode(frame.header.opcode);
        // A control frame has its final bit set as well, and must not end the message.
        const bool last = isData && frame.header.fin;
        if (isData) {
            if (message.frames.empty() ||
                platform::isControlOpcode(message.frames.front().header.opcode)) {
                message.opcode = frame.header.opcode;
            }
            message.payload += frame.payload;
        }
        message.frames.push_back(std::move(frame));
        if (last) return message;
    }
}

// Uses the timeout given here, not the connection's own. Data that arrives before the close goes
// into the record and does not extend the deadline.
bool PeerConnection::waitForClientClose(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!clientClosed_) {
        if (!waitFor(fd_, POLLIN, deadline)) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            clientClosed_ = true;
        } else if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) throwSystem("recv");
        } else {
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return true;
}

// Takes numeric IPv4 or IPv6 addresses only, no names.
ScriptedPeer::ScriptedPeer(std::uint16_t port, const char* address) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    // Both pointers view the same storage; the family set below decides which of them counts.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        throw PeerError(std::string("not a numeric address: ") + address);
    }
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throwSystem("socket");
    // Lets a fixed port be bound again while connections of an earlier peer are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
        // close may change errno, which throwSystem reads.
        const int error = errno;
        ::close(listener_);
        errno = error;
        throwSystem(std::string("bind ") + address + ":" + std::to_string(port));
    }
    // From here a client can connect even before run is called; its connection waits in the queue.
    if (::listen(listener_, 16) != 0) throwSystem("listen");
    // Asks which port was bound, since port 0 lets the system choose one.
    size = sizeof storage;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &size);
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

ScriptedPeer::~ScriptedPeer() {
    // The thread still uses the listener, so it has to end before the close.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

void ScriptedPeer::run(std::function<void(PeerConnection&)> script,
                       std::chrono::milliseconds timeout) {
    // Assigning to a thread that is still joinable would terminate the program. Joining through
    // join() also reports a failure of the script before.
    if (thread_.joinable()) join();
    error_.clear();
    record_.clear();
    thread_ = std::thread([this, script = std::move(script), timeout] {
        try {
            if (!waitFor(listener_, POLLIN, Clock::now() + timeout)) {
                throw PeerError("no connection arrived");
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) throwSystem("accept");
            // Closes the connection when the thread's work ends, so by the time join returns the
            // client has been hung up on.
            PeerConnection connection(fd, timeout);
            try {
                script(connection);
            } catch (...) {
                // Saved on failure too, while the connection still exists, so a test can see how
                // far the client got.
                record_ = connection.received();
                throw;
            }
            record_ = connection.received();
        } catch (const std::exception& error) {
            // An exception that left the thread's function would end the whole process.
            error_ = error.what();
        }
    });
}

// The thread writes error_ and record_ without a lock, so they are read only once it has ended. A
// second call returns the same record but does not report the failure again.
std::string ScriptedPeer::join() {
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) ADD_FAILURE() << "scripted peer: " << error_;
    error_.clear();
    return record_;
}

} // namespace peer
