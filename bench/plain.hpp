// What the floors and their servers share: failure, a growable byte block, option parsing and
// a listening socket. Deliberately plain POSIX and independent of the project's own code, so
// the floors measure the system, not our abstractions.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace bench {

// Prints "PROGRAM: WHAT: ERROR-TEXT" and ends the process (from any thread).
[[noreturn]] inline void die(const char* program, std::string_view what, int error = 0) {
    if (error != 0) {
        std::fprintf(stderr, "%s: %.*s: %s\n", program, static_cast<int>(what.size()), what.data(),
                     std::strerror(error));
    } else {
        std::fprintf(stderr, "%s: %.*s\n", program, static_cast<int>(what.size()), what.data());
    }
    std::fflush(stderr);
    ::_exit(1);
}

// A malloc'd byte block grown with realloc. Reserved space is not touched until it is
// written, so it costs address space, not resident memory.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&&) = delete;
    ~Bytes() { std::free(data_); }

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Room for at least `count` more bytes (growth at least doubles); returns how much room.
    std::size_t reserveMore(std::size_t count) {
        if (capacity_ - size_ < count) {
            std::size_t wanted = capacity_ < 65536 ? 65536 : capacity_ * 2;
            if (wanted - size_ < count) wanted = size_ + count;
            void* grown = std::realloc(data_, wanted);
            if (grown == nullptr) die("bench", "out of memory");
            data_ = static_cast<char*>(grown);
            capacity_ = wanted;
        }
        return capacity_ - size_;
    }
    char* tail() noexcept { return data_ + size_; }
    void commit(std::size_t count) noexcept { size_ += count; }

    // Forgets the bytes and keeps the room.
    void clear() noexcept { size_ = 0; }

    void release() noexcept {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A TCP port number from the command line; `allowZero` admits 0 (any free port).
inline unsigned short parsePort(const char* program, const char* text, bool allowZero) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value > 65535 || (value == 0 && !allowZero)) {
        die(program, std::string("invalid port: ") + text);
    }
    return static_cast<unsigned short>(value);
}

struct Listener {
    int fd;
    unsigned short port; // the bound port, also when 0 was asked for
};

// A listening TCP socket on a numeric IPv4 or IPv6 address.
inline Listener listenOn(const char* program, const char* host, unsigned short port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        die(program, std::string("not a numeric address: ") + host);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(program, "socket", errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        die(program, std::string("bind ") + host + ":" + std::to_string(port), errno);
    }
    if (::listen(fd, 16) != 0) die(program, "listen", errno);
    length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return {fd, ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port)};
}

// SIGTERM and SIGINT call `handler`, without SA_RESTART, so that a blocking accept, recv or
// send returns EINTR when asked to stop; a peer that goes away costs a failed send, not the
// process.
inline void stopOnSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

} // namespace bench
