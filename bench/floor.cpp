// The floor of the round-trip benchmark: moves the same bytes as binarysend, the cheapest way
// its framing rule allows, with no WebSocket in between.
//
// Reads dummy_file whole (its size is only a hint; it reads until end of file), connects to
// the echo server over TCP with no-delay set, writes the bytes in 4096-byte chunks, one send
// per chunk, every chunk but the last with MSG_MORE, half-closes, reads everything that comes
// back into one buffer and writes it to received_file_withreply. The input buffer is freed
// once it is sent, as binarysend frees its send request.
//
// Usage: bench_floor --port N [--host ADDRESS] [--stream]
//   --host    where the echo server listens (default 127.0.0.1)
//   --stream  receive on a second thread while sending, for an echo server that streams
//             (bench_echo --stream); without it the echo server must hold the whole message
//             before it answers, as the local client does, and the floor reads afterwards.
#include "plain.hpp"

#include <algorithm>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr const char* program = "bench_floor";
constexpr const char* inputName = "dummy_file";
constexpr const char* outputName = "received_file_withreply";
constexpr std::size_t chunkSize = 4096;

using bench::Bytes;
using bench::die;

Bytes readWhole(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(program, std::string("open ") + name, errno);
    Bytes contents;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // One byte more lets the last read see the end without growing the buffer.
        contents.reserveMore(static_cast<std::size_t>(status.st_size) + 1);
    }
    for (;;) {
        const std::size_t room = contents.reserveMore(1);
        const ssize_t count = ::read(fd, contents.tail(), room);
        if (count < 0) {
            if (errno == EINTR) continue;
            die(program, std::string("read ") + name, errno);
        }
        if (count == 0) break;
        contents.commit(static_cast<std::size_t>(count));
    }
    ::close(fd);
    return contents;
}

void writeWhole(const char* name, std::string_view bytes) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(program, std::string("open ") + name, errno);
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            die(program, std::string("write ") + name, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::close(fd) != 0) die(program, std::string("close ") + name, errno);
}

int connectTo(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host, port, &hints, &found);
    if (error != 0) die(program, std::string("resolve ") + host + ": " + ::gai_strerror(error));
    int lastError = 0;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            ::freeaddrinfo(found);
            const int on = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
                die(program, "set TCP_NODELAY", errno);
            }
            return fd;
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    die(program, std::string("connect ") + host + ":" + port, lastError);
}

// One send per chunk; every chunk but the last tells the kernel that more follows.
void sendChunks(int fd, std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t length = std::min(chunkSize, bytes.size() - offset);
        const bool last = offset + length == bytes.size();
        const ssize_t count =
            ::send(fd, bytes.data() + offset, length, MSG_NOSIGNAL | (last ? 0 : MSG_MORE));
        if (count < 0) {
            if (errno == EINTR) continue;
            die(program, "send", errno);
        }
        offset += static_cast<std::size_t>(count);
    }
}

// Everything until the peer's end of stream, in large reads; `expected` sizes the buffer
// (it is what this program sent, not what a peer announced).
void receiveAll(int fd, Bytes& into, std::size_t expected) {
    into.reserveMore(expected + 1);
    for (;;) {
        const std::size_t room = into.reserveMore(1);
        const ssize_t count = ::recv(fd, into.tail(), room, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            die(program, "recv", errno);
        }
        if (count == 0) return;
        into.commit(static_cast<std::size_t>(count));
    }
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_floor --port N [--host ADDRESS] [--stream]\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    const char* port = nullptr;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            port = argv[++i];
            bench::parsePort(program, port, false);
        } else if (option == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (option == "--stream") {
            stream = true;
        } else {
            usage();
        }
    }
    if (port == nullptr) usage();

    Bytes input = readWhole(inputName);
    const std::size_t sent = input.size();
    const int fd = connectTo(host, port);
    Bytes output;
    if (stream) {
        std::thread receiver([&] { receiveAll(fd, output, sent); });
        sendChunks(fd, input.view());
        if (::shutdown(fd, SHUT_WR) != 0) die(program, "shutdown", errno);
        input.release();
        receiver.join();
    } else {
        sendChunks(fd, input.view());
        if (::shutdown(fd, SHUT_WR) != 0) die(program, "shutdown", errno);
        input.release();
        receiveAll(fd, output, sent);
    }
    ::close(fd);
    if (output.size() != sent) {
        die(program, "the echo server returned " + std::to_string(output.size()) + " of " +
                         std::to_string(sent) + " bytes");
    }
    writeWhole(outputName, output.view());
    return 0;
}
