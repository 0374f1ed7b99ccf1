#include "loopback_client.hpp"

#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/frame.hpp"
#include "platform/handshake.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string millisecondsText(std::chrono::milliseconds limit) {
    return std::to_string(limit.count()) + " ms";
}

void setBuffers(int fd, SocketBuffers buffers) {
    if (buffers.receive > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, sizeof buffers.receive);
    if (buffers.send > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, sizeof buffers.send);
}

} // namespace

int connectLoopback(std::uint16_t port, SocketBuffers buffers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) platform::fail("socket: " + platform::systemErrorText(errno));
    setBuffers(fd, buffers);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        platform::fail("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                       platform::systemErrorText(error));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // 0 stands for failure, since a connected socket never has port 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------------

SocketDeadline::SocketDeadline(int fd, std::chrono::milliseconds limit) {
    // The thread reads the mutex, the condition and both flags, which is why thread_ is declared
    // after them: members are initialised in declaration order. The descriptor must stay open
    // until the destructor has joined the thread, or the shutdown could hit another socket that
    // was given the same number.
    thread_ = std::thread([this, fd, limit] {
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wakeups and also notices a dismissal that came before the
        // wait began.
        if (!dismissed_.wait_for(lock, limit, [this] { return done_; })) {
            // Set before the shutdown, so whoever sees the operation fail because of it also finds
            // expired() true.
            expired_ = true;
            ::shutdown(fd, SHUT_RDWR);
        }
    });
}

SocketDeadline::~SocketDeadline() {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, so that it cannot fall between the thread's check of the flag
        // and its going to sleep, which would lose the notify and make the join last the whole
        // limit.
        done_ = true;
    }
    dismissed_.notify_all();
    thread_.join();
}

bool SocketDeadline::expired() {
    std::lock_guard lock(mutex_);
    return expired_;
}

// ---------------------------------------------------------------------------------------------

template <typename Action> auto Client::bounded(std::chrono::milliseconds limit, Action&& action) {
    // Stands outside the try block so that it still exists in the handler. An action that succeeds
    // returns its result even if the limit passes at the same moment; expiry matters only once a
    // Failure was thrown.
    SocketDeadline deadline(fd_, limit);
    try {
        return action();
    } catch (const platform::Failure& failure) {
        if (deadline.expired()) {
            platform::fail("not done within " + millisecondsText(limit) + " (" + failure.text() +
                           ")");
        }
        // A failure before the limit has a cause of its own and passes on unchanged.
        throw;
    }
}

Client Client::open(std::uint16_t port, std::chrono::milliseconds limit) {
    return open(port, SocketBuffers{}, limit);
}

Client Client::open(std::uint16_t port, SocketBuffers buffers, std::chrono::milliseconds limit) {
    const int fd = connectLoopback(port, buffers);
    Client client(fd, platform::WebSocket(fd));
    client.bounded(limit, [&] {
        platform::completeOpeningHandshake(client.ws_, "127.0.0.1:" + std::to_string(port),
                                           Clock::now() + limit);
    });
    return client;
}

void Client::send(std::string_view message, std::chrono::milliseconds limit) {
    bounded(limit, [&] { platform::sendBinary(ws_, message); });
}

void Client::send(std::span<const std::string_view> pieces, std::chrono::milliseconds limit) {
    bounded(limit, [&] { platform::sendBinary(ws_, pieces); });
}

platform::Buffer Client::receive(std::chrono::milliseconds limit) {
    return bounded(limit, [&] { return platform::receiveMessage(ws_); });
}

std::uint16_t Client::localPort() const {
    return testing_support::localPort(fd_);
}

// End of stream counts as readable too, because poll() reports it as POLLIN. A negative limit
// would wait without end.
bool Client::readable(std::chrono::milliseconds limit) const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(limit.count())) > 0;
}

int Client::peekByte(std::chrono::milliseconds limit) const {
    if (!readable(limit)) return -1;
    unsigned char byte = 0;
    // The byte comes back as 0 to 255, so 0xFF gives 255 and cannot be mistaken for -1. At end of
    // stream recv() returns 0, which gives -1 although readable() was true.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ? byte : -1;
}

std::size_t Client::unreadBytes() const {
    int bytes = 0;
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// ---------------------------------------------------------------------------------------------

RawConnection::RawConnection(std::uint16_t port, SocketBuffers buffers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) setBuffers(fd_, buffers);
    const sockaddr_in address = loopback(port);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        connected_ = other.connected_;
    }
    return *this;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawConnection::localPort() const {
    return testing_support::localPort(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop drops what was accepted and
        // offers the rest. MSG_NOSIGNAL turns a write to a closed connection into an error instead
        // of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::floodUntilClosed(std::string_view bytes, const std::atomic<bool>& stop) {
    std::string_view rest = bytes;
    while (!stop) {
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, 100) == 0) continue; // the server is not reading: wait on
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return true; // EPIPE, ECONNRESET: the server ended it
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (rest.empty()) rest = bytes;
    }
    return false;
}

bool RawConnection::open(std::uint16_t port, std::string* head) {
    send(platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                        platform::makeHandshakeKey()));
    std::string answer;
    // The header may arrive in several pieces, so the whole text is searched again after each. A
    // silent server ends the loop through the 2 s receive timeout.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        char chunk[1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    // The 4 keeps the empty line: for "HTTP/1.1 101 X" followed by it, the match is at 14 and the
    // head is 18 characters long.
    if (head != nullptr) *head = answer.substr(0, answer.find("\r\n\r\n") + 4);
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}

std::string RawConnection::readUntil(const std::function<bool(std::string_view)>& enough,
                                     std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = Clock::now() + limit;
    // Asked before the first read, so a condition that holds for empty input returns at once. Data
    // is taken in chunks, so the result may run past the point that satisfied it.
    while (!enough(bytes)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        // Does not block even if the data poll() announced is gone, so the loop comes back to the
        // deadline instead of waiting for the receive timeout.
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds limit) {
    return readUntil([](std::string_view) { return false; }, limit);
}

void RawConnection::close() {
    // The descriptor becomes -1, which makes a second close, and the destructor's, do nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawConnection::reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of a FIN.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

// ---------------------------------------------------------------------------------------------

std::string clientFrameHeader(std::uint8_t opcode, std::uint64_t length, bool fin) {
    platform::FrameHeader header;
    header.fin = fin;
    header.opcode = opcode;
    header.masked = true;
    header.length = length;
    header.key = {1, 2, 3, 4};
    std::array<std::uint8_t, platform::maxFrameHeaderSize> bytes;
    const std::size_t size = platform::encodeFrameHeader(header, bytes);
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string masked(payload);
    // The key must equal the one in clientFrameHeader(), or the server would unmask to other
    // bytes. Masking is an XOR with the repeating key: "AB", 0x41 0x42, becomes 0x40 0x40.
    platform::maskBytes({reinterpret_cast<std::uint8_t*>(masked.data()), masked.size()},
                        {1, 2, 3, 4});
    return clientFrameHeader(opcode, payload.size(), fin) + masked;
}

// ---------------------------------------------------------------------------------------------

std::string roundTripFailure(std::uint16_t port, const std::string& file,
                             std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Gives each step what remains of the whole limit: after 19500 ms of 20000 the next one gets
    // 500 ms. Once the time is used up it stays at 1 ms, so the next step that has to wait fails
    // quickly with an ordinary Failure.
    const auto left = [&] {
        return std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    try {
        Client conn = Client::open(port, left());
        conn.send(protocol::selfAddressRequest, left());
        const platform::Buffer addressResponse = conn.receive(left());
        // This is a view, so the response buffer stays a named variable while the address is in
        // use.
        const std::string_view address = protocol::parseSelfAddressResponse(addressResponse.view());
        conn.send(protocol::makeSendRequest(address, file, true), left());
        const platform::Buffer fileResponse = conn.receive(left());
        const protocol::Received back = protocol::parseReceived(fileResponse.view());
        if (back.message != file) return "the file came back changed";
        // Checked before the reply is built, because the next request dereferences it.
        if (!back.replySURB) return "the file came back without a reply SURB";
        conn.send(protocol::makeReplyRequest("thanks", *back.replySURB), left());
        const platform::Buffer replyResponse = conn.receive(left());
        const protocol::Received reply = protocol::parseReceived(replyResponse.view());
        // The reply must arrive without a reply SURB of its own, unlike the file.
        if (reply.message != "thanks" || reply.replySURB) return "the reply came back changed";
        return {};
    } catch (const platform::Failure& failure) {
        return failure.text();
    }
}

bool roundTrip(std::uint16_t port, const std::string& file) {
    const std::string failure = roundTripFailure(port, file);
    if (!failure.empty()) std::fprintf(stderr, "round trip failed: %s\n", failure.c_str());
    return failure.empty();
}

// ---------------------------------------------------------------------------------------------

Watchdog::Watchdog(std::chrono::seconds limit, std::string name) {
    thread_ = std::thread([this, limit, name = std::move(name)] {
        std::unique_lock lock(mutex_);
        // A test that finishes in time wakes this wait through the destructor; otherwise the
        // message is printed before abort() ends the whole process, whatever the other threads are
        // stuck in.
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "%s: over its time limit of %lld s\n", name.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

} // namespace testing_support
