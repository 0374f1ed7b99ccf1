#include "localclient/peer_queue.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <tuple>

namespace localclient {

namespace {

// The states in which a socket still takes what its peer sends: established, or its program
// shut it for sending (FIN_WAIT1, FIN_WAIT2), or this end did (CLOSE_WAIT). Never a
// listening socket, never one in TIME_WAIT.
constexpr std::uint32_t receivingStates = (1U << 1) | (1U << 4) | (1U << 5) | (1U << 8);

// The answer's size that a dump fills at most per datagram, with room to spare.
constexpr std::size_t answerBytes = 64 * 1024;

// Errors of the moment (descriptors, memory, an overrun): the lookup is asked again later.
// Any other means the system does not say.
bool passing(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EAGAIN || error == EINTR || error == EBUSY;
}

// The dump's filter: sockets whose destination port is in [low, high], the ports this end
// listens on; a comparison's operand is the `no` field of the operation after it.
struct PortFilter {
    inet_diag_bc_op atLeast{INET_DIAG_BC_D_GE, 8, 20};
    inet_diag_bc_op low{};
    inet_diag_bc_op atMost{INET_DIAG_BC_D_LE, 8, 12};
    inet_diag_bc_op high{};
};
static_assert(sizeof(PortFilter) == 16);

struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
    rtattr filterHeader;
    PortFilter filter;
};

// A connection's key in the order the answers are matched in: the peer's socket's source
// port, then its destination port (this end's).
std::uint32_t portsOf(ConnectionEnds const& ends) noexcept {
    return (std::uint32_t{ends.peerPort} << 16) | ends.localPort;
}

} // namespace

PeerReads::~PeerReads() {
    reset();
}

void PeerReads::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PeerReads::lookUp(std::span<ConnectionEnds const> connections, std::span<PeerRead> found) {
    for (auto& f : found)
        f = PeerRead{unsupported_ ? PeerRead::Kind::absent : PeerRead::Kind::unknown, 0};
    if (unsupported_ || connections.empty()) return;
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            if (!passing(errno)) {
                unsupported_ = true;
                for (auto& f : found)
                    f.kind = PeerRead::Kind::absent;
            }
            return;
        }
        // The kernel answers at once; a second is a generous bound on a system in trouble.
        timeval const limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        answer_.resize(answerBytes);
    }
    for (bool const v6 : {false, true}) {
        std::vector<std::size_t> asked;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (connections[i].v6 == v6) asked.push_back(i);
        if (asked.empty()) continue;
        if (!dump(v6, connections, found, asked)) {
            reset(); // what is left of a failed dump is not read: a fresh socket next time
            if (unsupported_)
                for (auto& f : found)
                    f.kind = PeerRead::Kind::absent;
            return;
        }
    }
}

bool PeerReads::dump(bool v6, std::span<ConnectionEnds const> connections,
                     std::span<PeerRead> found, std::vector<std::size_t> const& asked) {
    // The connections asked about, by their ports, to match each answer with.
    std::vector<std::pair<std::uint32_t, std::size_t>> byPorts;
    byPorts.reserve(asked.size());
    std::uint16_t low = 0xffff;
    std::uint16_t high = 0;
    for (auto const i : asked) {
        byPorts.emplace_back(portsOf(connections[i]), i);
        low = std::min(low, connections[i].localPort);
        high = std::max(high, connections[i].localPort);
    }
    std::sort(byPorts.begin(), byPorts.end());

    DumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    auto& r = request.body;
    r.sdiag_family = v6 ? AF_INET6 : AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    r.idiag_states = receivingStates;
    request.filterHeader.rta_len = RTA_LENGTH(sizeof(PortFilter));
    request.filterHeader.rta_type = INET_DIAG_REQ_BYTECODE;
    request.filter.low.no = low;
    request.filter.high.no = high;
    ++dumps_;
    if (::send(fd_, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        if (!passing(errno)) unsupported_ = true;
        return false;
    }
    std::size_t const addressBytes = v6 ? 16 : 4;
    for (;;) {
        ssize_t const n = ::recv(fd_, answer_.data(), answer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto length = static_cast<unsigned>(n);
        for (auto const* header = reinterpret_cast<nlmsghdr const*>(answer_.data());
             NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence_) continue; // of a dump given up on before
            if (header->nlmsg_type == NLMSG_DONE) {
                // What the dump did not show is not a socket of this host.
                for (auto const i : asked)
                    if (found[i].kind == PeerRead::Kind::unknown)
                        found[i].kind = PeerRead::Kind::absent;
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto const* error = static_cast<nlmsgerr const*>(NLMSG_DATA(header));
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && !passing(-error->error))
                    unsupported_ = true;
                return false;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            auto const* message = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
            if (message->idiag_family != (v6 ? AF_INET6 : AF_INET)) continue;
            // Exactly a connection's four-tuple, seen from the other side.
            std::uint32_t const ports =
                (std::uint32_t{ntohs(message->id.idiag_sport)} << 16) | ntohs(message->id.idiag_dport);
            auto [first, last] = std::equal_range(
                byPorts.begin(), byPorts.end(), std::pair(ports, std::size_t{0}),
                [](auto const& a, auto const& b) { return a.first < b.first; });
            auto match = std::find_if(first, last, [&](auto const& entry) {
                auto const& ends = connections[entry.second];
                return std::memcmp(message->id.idiag_src, ends.peer.data(), addressBytes) == 0 &&
                       std::memcmp(message->id.idiag_dst, ends.local.data(), addressBytes) == 0;
            });
            if (match == last) continue;
            auto attributesLength =
                static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            auto const* attribute = reinterpret_cast<rtattr const*>(message + 1);
            for (; RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != INET_DIAG_INFO) continue;
                constexpr std::size_t needed =
                    offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);
                if (RTA_PAYLOAD(attribute) < needed) break;
                std::uint64_t received = 0;
                std::memcpy(&received,
                            static_cast<unsigned char const*>(RTA_DATA(attribute)) +
                                offsetof(tcp_info, tcpi_bytes_received),
                            sizeof received);
                std::uint64_t const unread = message->idiag_rqueue;
                found[match->second] = {PeerRead::Kind::read,
                                        received - (unread < received ? unread : received)};
                break;
            }
        }
    }
}

} // namespace localclient
