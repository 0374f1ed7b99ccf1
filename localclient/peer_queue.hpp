// How many bytes the program at the other end of a connection has read, when the other end
// is a socket of this host (as a client of a loopback server is): the kernel's socket
// diagnostics look the peer's socket up by its address and port and tell what it received
// and what of that still waits unread. What a slow reader has taken of what the server wrote
// is then known exactly, where the server's own send queue tells it only in the steps in
// which the reader's TCP window reopens (tens of KB with common buffers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace localclient {

// The two ends of a TCP connection, as this end sees them.
struct ConnectionEnds {
    bool v6 = false;
    std::array<unsigned char, 16> local{}; // an IPv4 address in the first 4 bytes
    std::array<unsigned char, 16> peer{};
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
};

// Bytes the peer's program has read from its socket since the connection began; nothing when
// the peer is not a socket of this host or the system does not say.
std::optional<std::uint64_t> peerReadBytes(ConnectionEnds const& ends);

} // namespace localclient
