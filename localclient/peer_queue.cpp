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
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace localclient {

namespace {

// The states in which a socket still takes what its peer sends: established, or its program
// shut it for sending (FIN_WAIT1, FIN_WAIT2), or this end did (CLOSE_WAIT). Never a listening
// socket, never one in TIME_WAIT.
constexpr std::uint32_t receivingStates = (1U << 1) | (1U << 4) | (1U << 5) | (1U << 8);

// Room for one answer (its message, the socket's TCP information and a few attributes: under
// 1 KiB), and what the socket may queue of them: all the answers of one send.
constexpr std::size_t answerRoom = 4096;
constexpr int receiveBuffer = 1 << 20;

// Errors of the moment (descriptors, memory, an overrun): the lookup is asked again later.
bool passing(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EAGAIN || error == EINTR || error == EBUSY;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// What an answer says of the connection it was asked for.
PeerRead readOf(nlmsghdr const* header, ConnectionEnds const& ends) {
    PeerRead const absent{PeerRead::Kind::absent, 0};
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        int const error = -static_cast<nlmsgerr const*>(NLMSG_DATA(header))->error;
        return passing(error) ? PeerRead{} : absent; // ENOENT: no such socket here
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
    auto const* message = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
    // Exactly the connection's four-tuple, seen from the other side, and still receiving.
    std::size_t const addressBytes = ends.v6 ? 16 : 4;
    if (message->idiag_family != (ends.v6 ? AF_INET6 : AF_INET) ||
        ((1U << message->idiag_state) & receivingStates) == 0 ||
        ntohs(message->id.idiag_sport) != ends.peerPort ||
        ntohs(message->id.idiag_dport) != ends.localPort ||
        std::memcmp(message->id.idiag_src, ends.peer.data(), addressBytes) != 0 ||
        std::memcmp(message->id.idiag_dst, ends.local.data(), addressBytes) != 0)
        return absent;
    auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto const* attribute = reinterpret_cast<rtattr const*>(message + 1);
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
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
        return {PeerRead::Kind::read, received - (unread < received ? unread : received)};
    }
    return absent; // the system does not say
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
        // The kernel answers within the send; a second bounds a system in trouble.
        timeval const limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        requests_.resize(lookupsPerSend * sizeof(Request));
        answers_.resize(lookupsPerSend * answerRoom);
    }
    for (std::size_t from = 0; from < connections.size(); from += lookupsPerSend) {
        std::size_t const count = std::min(lookupsPerSend, connections.size() - from);
        if (!lookUpSome(connections.subspan(from, count), found.subspan(from, count))) {
            reset(); // answers still on their way are not read: a fresh socket next time
            return;
        }
    }
}

bool PeerReads::lookUpSome(std::span<ConnectionEnds const> connections, std::span<PeerRead> found) {
    std::uint32_t const first = sequence_ + 1;
    sequence_ += static_cast<std::uint32_t>(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto const& ends = connections[i];
        Request request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = first + static_cast<std::uint32_t>(i);
        auto& r = request.body;
        r.sdiag_family = ends.v6 ? AF_INET6 : AF_INET;
        r.sdiag_protocol = IPPROTO_TCP;
        r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
        r.idiag_states = receivingStates;
        // The peer's socket: its source is the peer, its destination this end.
        r.id.idiag_sport = htons(ends.peerPort);
        r.id.idiag_dport = htons(ends.localPort);
        std::memcpy(r.id.idiag_src, ends.peer.data(), ends.v6 ? 16 : 4);
        std::memcpy(r.id.idiag_dst, ends.local.data(), ends.v6 ? 16 : 4);
        r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        std::memcpy(requests_.data() + i * sizeof request, &request, sizeof request);
    }
    std::size_t const bytes = connections.size() * sizeof(Request);
    ++sends_;
    if (::send(fd_, requests_.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        if (!passing(errno)) unsupported_ = true;
        return false;
    }
    // Every lookup is answered (an error included) before the send returns.
    std::array<mmsghdr, lookupsPerSend> messages{};
    std::array<iovec, lookupsPerSend> pieces{};
    std::array<bool, lookupsPerSend> done{};
    std::size_t answered = 0;
    while (answered < connections.size()) {
        std::size_t const wanted = connections.size() - answered;
        for (std::size_t k = 0; k < wanted; ++k) {
            pieces[k] = {answers_.data() + k * answerRoom, answerRoom};
            messages[k] = {};
            messages[k].msg_hdr.msg_iov = &pieces[k];
            messages[k].msg_hdr.msg_iovlen = 1;
        }
        int const n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(wanted),
                                 MSG_WAITFORONE, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (int k = 0; k < n; ++k) {
            if ((messages[k].msg_hdr.msg_flags & MSG_TRUNC) != 0) return false;
            auto length = messages[k].msg_len;
            for (auto const* header = reinterpret_cast<nlmsghdr const*>(pieces[k].iov_base);
                 NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
                std::uint32_t const index = header->nlmsg_seq - first;
                // One answer a lookup; another is of a send given up on before.
                if (index >= connections.size() || done[index]) continue;
                done[index] = true;
                ++answered;
                found[index] = readOf(header, connections[index]);
            }
        }
    }
    return true;
}

} // namespace localclient
