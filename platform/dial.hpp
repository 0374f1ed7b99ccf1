// TCP connection set-up: name resolution and the dialing of its candidates, two address
// families racing, under one deadline. Single-threaded: non-blocking connects and poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

// Owns a socket descriptor and closes it on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One address to connect to.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t size = 0;

    int family() const { return address.ss_family; }
};

// The other address family's head start: how long the first family's attempts go on alone.
inline constexpr Clock::duration fallbackDelay = std::chrono::milliseconds(300);
// The least time an attempt gets while the deadline allows it.
inline constexpr Clock::duration minimumAttemptTime = std::chrono::seconds(2);

// The end of one connection attempt started at `now`: the time left until `deadline`
// shared among the `remaining` untried candidates of its sequence (this one included), but
// at least `minimumAttempt`, or all that is left when that is less.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t remaining,
                                  Clock::duration minimumAttempt = minimumAttemptTime);

Endpoint makeEndpoint(std::string_view numericAddress, std::uint16_t port);

// "127.0.0.1:1977", "[::1]:1977".
std::string endpointText(const Endpoint& endpoint);

// The system resolver's candidates in its order; an unresolvable host fails with
// "dial tcp: lookup <host>: no such host" (or the resolver's other reason).
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port);

// Connects to one of `candidates` before `deadline`: those of the first one's family one
// after another, the others from `headStart` (300 ms) after the first attempt began (or as
// soon as the first family is exhausted) alongside; the first connection established wins.
// Each attempt gets the remaining time shared among its sequence's untried candidates, but
// at least `minimumAttempt` (2 s). On failure, the first failure of the first family is
// raised. The socket returned is non-blocking, with TCP no-delay and keep-alive (15 s idle,
// 15 s interval) set.
Socket dialCandidates(const std::vector<Endpoint>& candidates, Clock::time_point deadline,
                      Clock::duration headStart = fallbackDelay,
                      Clock::duration minimumAttempt = minimumAttemptTime);

} // namespace platform
