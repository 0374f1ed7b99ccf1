/*
 * Turns a host and port into a connected TCP socket. The resolver's answers become endpoints,
 * which the dialer splits by address family into two sequences. A single loop then starts
 * attempts, polls both pending sockets and settles the results until one connects or both
 * sequences run out. Failures are recorded in the sequence while candidates remain, and one of
 * them is raised at the end. The winning socket is moved out to the caller, while a losing one is
 * closed when its sequence is destroyed.
 */
#include "dial.hpp"

#include "failure.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace platform {

// Closes the descriptor held so far before taking over the other one. Assigning an empty Socket is
// therefore how settle abandons an attempt. Without the self-check, a self-move would close the
// descriptor and then keep its number.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// With 30 s left and 3 candidates, the attempt gets 10 s. With 3 s left and 3 candidates, the 1 s
// share is raised to a 2 s minimum; with 1 s left it gets just that 1 s. `remaining` must not be
// zero, since it is the divisor.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t remaining, Clock::duration minimumAttempt) {
    const Clock::duration left = deadline - now;
    Clock::duration share = left / static_cast<Clock::rep>(remaining);
    if (share < minimumAttempt) share = left < minimumAttempt ? left : minimumAttempt;
    return now + share;
}

Endpoint makeEndpoint(std::string_view numericAddress, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(numericAddress);
    Endpoint endpoint;
    // Both pointers view the same zeroed storage; the family is set only once one of the two
    // parses has succeeded.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        endpoint.size = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        endpoint.size = sizeof(sockaddr_in6);
    } else {
        fail("dial tcp: not a numeric address: " + text);
    }
    return endpoint;
}

std::string endpointText(const Endpoint& endpoint) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (endpoint.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ':' + std::to_string(ntohs(v4->sin_port));
    }
    if (endpoint.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        std::string address(text);
        char zone[IF_NAMESIZE] = {};
        // A scoped IPv6 address is ambiguous without its interface, so the zone is appended, as in
        // "[fe80::1%eth0]:80". If the index has no interface name, the number is printed instead.
        if (v6->sin6_scope_id != 0) {
            address += '%';
            address += ::if_indextoname(v6->sin6_scope_id, zone) != nullptr
                           ? std::string(zone)
                           : std::to_string(v6->sin6_scope_id);
        }
        return '[' + address + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    // Reached for other families, such as a default-constructed Endpoint, whose family is 0.
    return "?";
}

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port) {
    // No AI_ADDRCONFIG: on a host whose only interface is the loopback one it would hide
    // the loopback addresses themselves.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type, and the dialer
    // would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        std::string reason;
        if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY) {
            reason = "no such host";
        } else if (status == EAI_SYSTEM) {
            reason = systemErrorText(errno);
        } else {
            reason = ::gai_strerror(status);
            if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
        }
        fail("dial tcp: lookup " + host + ": " + reason);
    }
    std::vector<Endpoint> endpoints;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Other families are skipped, and the size test keeps the copy below within
        // sockaddr_storage.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.size = entry->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    // The list is released before this check because fail throws and would skip a later release.
    if (endpoints.empty()) fail("dial tcp: lookup " + host + ": no such host");
    return endpoints;
}

namespace {

// The candidates of one address family, tried one after another.
struct Sequence {
    // These point into the vector given to dialCandidates, which must stay alive and unchanged
    // while the sequence is in use.
    std::vector<const Endpoint*> endpoints;
    std::size_t next = 0; // the next candidate to try
    Socket pending;       // the attempt under way, if any
    const Endpoint* pendingEndpoint = nullptr;
    Clock::time_point attemptEnd{};
    std::optional<std::string> firstFailure;

    // A pending attempt counts as not exhausted even when it uses the last candidate, because it
    // may still connect.
    bool exhausted() const { return !pending && next == endpoints.size(); }
    // Later failures are dropped, so the error finally raised concerns the earliest candidate that
    // failed.
    void recordFailure(std::string text) {
        if (!firstFailure) firstFailure = std::move(text);
    }
};

std::string connectFailure(const Endpoint& endpoint, int error) {
    return "dial tcp " + endpointText(endpoint) + ": connect: " + systemErrorText(error);
}

std::string timeoutFailure(const Endpoint& endpoint) {
    return "dial tcp " + endpointText(endpoint) + ": i/o timeout";
}

void setConnectedOptions(int fd) {
    // Failures here leave a working connection, so they are not reported.
    const int on = 1;
    const int keepAliveSeconds = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

// Starts the sequence's next attempts until one is under way or established, or the
// sequence is exhausted. Returns an established socket, if any.
Socket startNext(Sequence& sequence, Clock::time_point deadline, Clock::duration minimumAttempt) {
    while (!sequence.pending && sequence.next < sequence.endpoints.size()) {
        const Endpoint& endpoint = *sequence.endpoints[sequence.next];
        const Clock::time_point now = Clock::now();
        // Taken before `next` advances, so the current candidate is counted in the share.
        const std::size_t remaining = sequence.endpoints.size() - sequence.next;
        ++sequence.next;
        // Once the deadline has passed, the loop runs through the remaining candidates without
        // opening sockets. That leaves the sequence exhausted, which is what lets dialCandidates
        // stop and report.
        if (now >= deadline) {
            sequence.recordFailure(timeoutFailure(endpoint));
            continue;
        }
        Socket socket(
            ::socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!socket) {
            sequence.recordFailure("dial tcp " + endpointText(endpoint) +
                                   ": socket: " + systemErrorText(errno));
            continue;
        }
        // Non-blocking, so the connect either completes, fails, or goes on in the background.
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                      endpoint.size) == 0) {
            return socket;
        }
        if (errno != EINPROGRESS) {
            sequence.recordFailure(connectFailure(endpoint, errno));
            continue;
        }
        // Storing the socket ends the loop, so a sequence has at most one attempt under way.
        sequence.pending = std::move(socket);
        sequence.pendingEndpoint = &endpoint;
        sequence.attemptEnd = attemptDeadline(now, deadline, remaining, minimumAttempt);
    }
    return {};
}

// Settles the pending attempt if it completed or ran out of time; returns the socket
// when it connected.
Socket settle(Sequence& sequence, short revents, Clock::time_point now) {
    if (!sequence.pending) return {};
    // An event is examined before the time limit, so a connection that completes just as its time
    // ends still wins. Poll also reports errors this way, so SO_ERROR decides whether the connect
    // succeeded.
    if (revents != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(sequence.pending.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        // Moving the socket out leaves `pending` empty, so the sequence's destructor will not
        // close the winner.
        if (error == 0) return std::move(sequence.pending);
        sequence.recordFailure(connectFailure(*sequence.pendingEndpoint, error));
        sequence.pending = Socket();
    } else if (now >= sequence.attemptEnd) {
        sequence.recordFailure(timeoutFailure(*sequence.pendingEndpoint));
        sequence.pending = Socket();
    }
    return {};
}

} // namespace

Socket dialCandidates(const std::vector<Endpoint>& candidates, Clock::time_point deadline,
                      Clock::duration headStart, Clock::duration minimumAttempt) {
    if (candidates.empty()) fail("dial tcp: no address to connect to");
    Sequence primary;
    Sequence fallback;
    // The first candidate's family becomes the primary one. For v6a, v4a, v6b the primary sequence
    // is v6a, v6b and the fallback is v4a; order within a family is kept.
    for (const Endpoint& endpoint : candidates) {
        (endpoint.family() == candidates.front().family() ? primary : fallback)
            .endpoints.push_back(&endpoint);
    }
    const Clock::time_point fallbackStart = Clock::now() + headStart;
    // With a single family the fallback counts as started from the outset, so the loop neither
    // waits for it nor delays the final failure.
    bool fallbackStarted = fallback.endpoints.empty();

    for (;;) {
        if (Socket won = startNext(primary, deadline, minimumAttempt)) {
            setConnectedOptions(won.get());
            return won;
        }
        // If the primary candidates all fail after 20 ms, the fallback starts at once instead of
        // waiting out the 300 ms.
        if (!fallbackStarted && (primary.exhausted() || Clock::now() >= fallbackStart)) {
            fallbackStarted = true;
        }
        if (fallbackStarted) {
            if (Socket won = startNext(fallback, deadline, minimumAttempt)) {
                setConnectedOptions(won.get());
                return won;
            }
        }
        // Past this point at least one attempt is pending, since startNext leaves a sequence
        // either pending or exhausted. `wake` therefore gets a real time below.
        if (primary.exhausted() && (fallbackStarted && fallback.exhausted())) {
            fail(primary.firstFailure ? *primary.firstFailure
                                      : fallback.firstFailure.value_or("dial tcp: failed"));
        }

        // Wait for an attempt to complete, an attempt's time to end, or the fallback's start.
        pollfd watched[2] = {{primary.pending.get(), POLLOUT, 0},
                             {fallback.pending.get(), POLLOUT, 0}};
        Clock::time_point wake = Clock::time_point::max();
        if (primary.pending) wake = std::min(wake, primary.attemptEnd);
        if (fallback.pending) wake = std::min(wake, fallback.attemptEnd);
        if (!fallbackStarted) wake = std::min(wake, fallbackStart);
        const auto now = Clock::now();
        // Rounded up, because rounding 0.4 ms down to 0 would make poll return at once and the
        // loop spin until the time came.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        // Descriptors of -1 are skipped by poll.
        const int ready =
            ::poll(watched, 2, wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60'000)));
        // An interrupted poll is treated as having no events; time limits are still checked and
        // the loop goes round again.
        if (ready < 0 && errno != EINTR) fail("dial tcp: poll: " + systemErrorText(errno));
        const Clock::time_point after = Clock::now();
        // The primary is settled first, so it wins when both connect in the same round. A failed
        // attempt just empties `pending`, and the next round starts that sequence's next
        // candidate.
        for (int i = 0; i < 2; ++i) {
            Sequence& sequence = i == 0 ? primary : fallback;
            const short revents = ready > 0 ? watched[i].revents : 0;
            if (Socket won = settle(sequence, revents, after)) {
                // The other attempt, if still under way, is closed on return.
                setConnectedOptions(won.get());
                return won;
            }
        }
    }
}

} // namespace platform
