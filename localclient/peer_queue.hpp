// How many bytes wait unread in the receive queue of a connection's peer, when the peer is a
// socket of this host (as a client of a loopback server is): the kernel's socket diagnostics
// look it up by its address and port. What the peer's program has read of what the server
// wrote is then known exactly, where the server's own send queue tells it only in the steps
// in which a slow reader's TCP window reopens (tens of KB with common buffers).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace localclient {

// The peer's unread bytes, for a connection from `peer` to `local`; nothing when the peer is
// not a socket of this host or the system does not say.
inline std::optional<std::uint64_t> peerUnreadBytes(boost::asio::ip::tcp::endpoint const& local,
                                                    boost::asio::ip::tcp::endpoint const& peer) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    auto& r = request.body;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0U;
    // The peer's socket: its source is the peer, its destination this end.
    r.id.idiag_sport = htons(peer.port());
    r.id.idiag_dport = htons(local.port());
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto const copy = [](__be32* into, boost::asio::ip::address const& address) {
        if (address.is_v4()) {
            auto const bytes = address.to_v4().to_bytes();
            std::memcpy(into, bytes.data(), bytes.size());
        } else {
            auto const bytes = address.to_v6().to_bytes();
            std::memcpy(into, bytes.data(), bytes.size());
        }
    };
    if (local.address().is_v4() != peer.address().is_v4()) return std::nullopt;
    r.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    copy(r.id.idiag_src, peer.address());
    copy(r.id.idiag_dst, local.address());

    int const fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint64_t> unread;
    alignas(nlmsghdr) char answer[1024];
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        ssize_t const n = ::recv(fd, answer, sizeof answer, 0);
        auto const* header = reinterpret_cast<nlmsghdr const*>(answer);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto const* message = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
            unread = message->idiag_rqueue;
        }
    }
    ::close(fd);
    return unread;
}

} // namespace localclient
