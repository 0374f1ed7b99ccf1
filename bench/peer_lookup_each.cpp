// The lookup of a connection's peer as each sample of a pending write used to make it, for the
// micro-benchmark that sets it against the write sampler's: a netlink socket of its own,
// opened, asked about the one connection and closed.
#include "localclient/peer_queue.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>

// Asks the kernel's socket diagnostics for the peer's own TCP socket and returns how many bytes
// its application has read: bytes received minus bytes still queued. The peer's socket must
// therefore be visible on this machine. Any failure along the way gives an empty optional, which
// differs from a found peer that has read 0 bytes.
std::optional<std::uint64_t> lookUpWithASocketOfItsOwn(localclient::ConnectionEnds const& ends) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket matching the id below, so a single
    // recv gets the whole answer.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    auto& r = request.body;
    r.sdiag_family = ends.v6 ? AF_INET6 : AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    // Extensions are numbered from 1 but requested by bit, hence the minus one.
    r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    r.idiag_states = ~0U;
    // The peer's socket: its source is the peer, its destination this end.
    r.id.idiag_sport = htons(ends.peerPort);
    r.id.idiag_dport = htons(ends.localPort);
    std::memcpy(r.id.idiag_src, ends.peer.data(), ends.v6 ? 16 : 4);
    std::memcpy(r.id.idiag_dst, ends.local.data(), ends.v6 ? 16 : 4);
    // The peer's cookie is unknown here, so this matches on addresses and ports alone.
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int const fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint64_t> read;
    alignas(nlmsghdr) unsigned char answer[2048];
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        ssize_t const n = ::recv(fd, answer, sizeof answer, 0);
        auto const* header = reinterpret_cast<nlmsghdr const*>(answer);
        // The length test comes first, so a failed or short recv never has its header examined; an
        // error reply fails on its type.
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len <= static_cast<std::size_t>(n)) {
            auto const* message = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
            auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            auto const* attribute = reinterpret_cast<rtattr const*>(message + 1);
            for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type != INET_DIAG_INFO) continue;
                constexpr std::size_t needed =
                    offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);
                // A kernel with a shorter tcp_info may not supply this field.
                if (RTA_PAYLOAD(attribute) < needed) break;
                std::uint64_t received = 0;
                // Attributes are only 4-byte aligned, so the 64-bit counter is copied out.
                std::memcpy(&received,
                            static_cast<unsigned char const*>(RTA_DATA(attribute)) +
                                offsetof(tcp_info, tcpi_bytes_received),
                            sizeof received);
                std::uint64_t const unread = message->idiag_rqueue;
                // With 1000 received and 300 unread this gives 700; the clamp yields 0 instead of
                // wrapping when unread exceeds received.
                read = received - (unread < received ? unread : received);
                break;
            }
        }
    }
    ::close(fd);
    return read;
}
