// The floor's peer: a TCP echo server that does no per-byte work. It serves one connection
// at a time until SIGTERM or SIGINT, then exits 0.
//
// By default it behaves like the local client towards a message: it reads everything until the
// client half-closes, in large reads into one buffer, then writes it all back in large writes.
// With --stream it forwards as it reads, socket to pipe to socket with splice(2), so the bytes
// never enter user space; the floor then has to receive while it sends (bench_floor --stream).
//
// Usage: bench_echo [--port N] [--host ADDRESS] [--stream]
//   --port  0 (the default) takes any free port
//   --host  the address to listen on (default 127.0.0.1)
// Prints "listening on ADDRESS:PORT" on standard error once it accepts connections.
#include "plain.hpp"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr const char* program = "bench_echo";
constexpr std::size_t pipeSize = 1 << 20;

using bench::Bytes;
using bench::die;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// A failed connection ends only that connection; the server goes on.
bool reportConnectionError(const char* what) {
    if (errno == EINTR && stopRequested == 0) return true;
    if (errno != EINTR) std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
    return false;
}

void echoWhole(int fd) {
    Bytes message;
    for (;;) {
        const std::size_t room = message.reserveMore(1 << 20);
        const ssize_t count = ::recv(fd, message.tail(), room, 0);
        if (count < 0) {
            if (reportConnectionError("recv")) continue;
            return;
        }
        if (count == 0) break;
        message.commit(static_cast<std::size_t>(count));
    }
    std::string_view rest = message.view();
    while (!rest.empty()) {
        const ssize_t count = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (count < 0) {
            if (reportConnectionError("send")) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
}

void echoStream(int fd) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", program, std::strerror(errno));
        return;
    }
    // A larger pipe moves more per splice; the default size works too, only slower.
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
    for (;;) {
        const ssize_t in = ::splice(fd, nullptr, pipeEnds[1], nullptr, pipeSize, SPLICE_F_MOVE);
        if (in < 0) {
            if (reportConnectionError("splice from socket")) continue;
            break;
        }
        if (in == 0) break;
        for (ssize_t left = in; left > 0;) {
            const ssize_t out = ::splice(pipeEnds[0], nullptr, fd, nullptr,
                                         static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (out < 0) {
                if (reportConnectionError("splice to socket")) continue;
                ::close(pipeEnds[0]);
                ::close(pipeEnds[1]);
                return;
            }
            left -= out;
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_echo [--port N] [--host ADDRESS] [--stream]\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    unsigned short port = 0;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            port = bench::parsePort(program, argv[++i], true);
        } else if (option == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (option == "--stream") {
            stream = true;
        } else {
            usage();
        }
    }

    bench::stopOnSignals(requestStop);

    const bench::Listener listening = bench::listenOn(program, host, port);
    const int listener = listening.fd;
    std::fprintf(stderr,
                 std::strchr(host, ':') == nullptr ? "listening on %s:%u\n"
                                                   : "listening on [%s]:%u\n",
                 host, static_cast<unsigned>(listening.port));
    std::fflush(stderr);
    while (stopRequested == 0) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die(program, "accept", errno);
        }
        // The last, short segment of an answer goes out at once instead of waiting for an ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (stream) {
            echoStream(fd);
        } else {
            echoWhole(fd);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    ::close(listener);
    return 0;
}
