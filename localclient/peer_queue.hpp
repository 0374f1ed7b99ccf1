// How many bytes the program at the other end of a connection has read, when the other end
// is a socket of this host (as a client of a loopback server is): the kernel's socket
// diagnostics tell, for the peer's socket, what it received and what of that still waits
// unread. What a slow reader has taken of what the server wrote is then known exactly, where
// the server's own send queue tells it only in the steps in which the reader's TCP window
// reopens (tens of KB with common buffers).
//
// The peers of many connections are looked up at once, through one netlink socket kept open:
// one datagram carries the lookups of up to `lookupsPerSend` connections and one call takes
// their answers. Each answer is matched by its four-tuple, exactly the connection's seen from
// the other side, in a state in which it still receives (established, or shut for sending by
// either side): the kernel's lookup by address and port falls back to a listening socket that
// shares the port (as a peer in another network namespace, whose source port equals a port
// this host listens on for all addresses, would meet), and that is no match. (A dump of the
// sockets would answer all of them too, but it walks the host's whole table of connections,
// some 15 ms on a large machine, whatever the number asked for.)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace localclient {

// The two ends of a TCP connection, as this end sees them.
struct ConnectionEnds {
    bool v6 = false;
    std::array<unsigned char, 16> local{}; // an IPv4 address in the first 4 bytes
    std::array<unsigned char, 16> peer{};
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;

    bool operator==(ConnectionEnds const&) const = default;
};

// What a lookup of a connection's peer found.
struct PeerRead {
    enum class Kind {
        read,    // the peer's socket is of this host: `bytes` is what its program has read
        absent,  // no such socket here (or the system does not say): the peer is elsewhere
        unknown, // the lookup failed this time (a resource ran short): ask again later
    };
    Kind kind = Kind::unknown;
    std::uint64_t bytes = 0;
};

class PeerReads {
public:
    PeerReads() = default;
    PeerReads(PeerReads const&) = delete;
    PeerReads& operator=(PeerReads const&) = delete;
    ~PeerReads();

    // Looks up the peers of all of `connections` at once; `found[i]` answers `connections[i]`.
    void lookUp(std::span<ConnectionEnds const> connections, std::span<PeerRead> found);

    // Datagrams of lookups sent so far (a running count), for the tests.
    std::uint64_t sends() const noexcept { return sends_; }

    static constexpr std::size_t lookupsPerSend = 64;

private:
    // The lookups of at most lookupsPerSend connections; false when the socket is to be
    // opened afresh.
    bool lookUpSome(std::span<ConnectionEnds const> connections, std::span<PeerRead> found);
    void reset() noexcept;

    int fd_ = -1;
    bool unsupported_ = false; // the system has no socket diagnostics for us: never ask again
    std::uint32_t sequence_ = 0;
    std::uint64_t sends_ = 0;
    std::vector<unsigned char> requests_;
    std::vector<unsigned char> answers_;
};

} // namespace localclient
