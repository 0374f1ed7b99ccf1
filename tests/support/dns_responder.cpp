/*
 * Answers DNS questions on the loopback address from a table, on a thread of its own. The
 * constructor opens a socket and a stop pipe and starts serve(), which checks each datagram with
 * parseQuestion(), notes the question, looks the name up and sends a reply built with append16().
 * The table does not change once the thread runs, so the mutex covers just the question list.
 */
#include "tests/support/dns_responder.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t classIN = 1;
constexpr std::size_t headerSize = 12;

std::uint16_t read16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void append16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// The question's name (lower case, no final dot) and where the question ends; false for a
// query this responder does not take (compressed or malformed names, not one question).
bool parseQuestion(const unsigned char* data, std::size_t size, std::string& name,
                   std::uint16_t& type, std::size_t& end) {
    if (size < headerSize || read16(data + 4) != 1) return false;
    std::size_t at = headerSize;
    // A label is a length byte and its characters; a zero byte ends the name. For "ab.c" the
    // labels start at 12 and 15, the zero is at 17, the type at 18, and end becomes 22.
    while (at < size && data[at] != 0) {
        const std::size_t length = data[at];
        // A compression pointer has its two top bits set, so it reads as 192 or more and fails the
        // limit of 63. The >= also demands one byte after the label, for the next length or the
        // zero.
        if (length > 63 || at + 1 + length >= size) return false;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i)
            name += static_cast<char>(std::tolower(data[at + 1 + i]));
        at += 1 + length;
    }
    if (at + 5 > size) return false;
    type = read16(data + at + 1);
    end = at + 5;
    return true;
}

} // namespace

DnsResponder::DnsResponder(std::map<std::string, DnsAnswer> table, std::uint16_t port)
    : table_(std::move(table)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The chain stops at the first failure, so errno belongs to the call that failed. No thread
    // starts then, and the destructor closes whatever was opened.
    if (socket_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure_ = "cannot listen on 127.0.0.1 UDP port " + std::to_string(port) + ": " +
                   std::strerror(errno);
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
    // The byte wakes poll(). Joining before the closes keeps serve() from using a closed
    // descriptor.
    if (thread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(stop_[1], &byte, 1);
        thread_.join();
    }
    for (const int fd : {socket_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<std::string> DnsResponder::questions() const {
    const std::lock_guard lock(mutex_);
    return questions_;
}

void DnsResponder::serve() {
    unsigned char query[512];
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = ::recvfrom(socket_, query, sizeof query, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got <= 0) continue;
        std::string name;
        std::uint16_t type = 0;
        std::size_t end = 0;
        if (!parseQuestion(query, static_cast<std::size_t>(got), name, type, end)) continue;
        {
            const std::lock_guard lock(mutex_);
            // Noted before the reply goes out, so a client that has its answer finds its question
            // in questions().
            questions_.push_back(name + (type == typeA ? " A" : type == typeAAAA ? " AAAA" : " ?"));
        }
        const auto found = table_.find(name);
        std::uint16_t rcode = 0;
        std::vector<std::string> records;
        if (found == table_.end()) {
            rcode = 3; // NXDOMAIN
        } else if (found->second.serverFailure) {
            rcode = 2; // SERVFAIL
        } else if (type == typeA || type == typeAAAA) {
            // A known name without addresses of the asked type, or asked for some other type,
            // keeps rcode 0 and gets no records.
            for (const std::string& text :
                 type == typeA ? found->second.ipv4 : found->second.ipv6) {
                unsigned char bytes[16];
                if (::inet_pton(type == typeA ? AF_INET : AF_INET6, text.c_str(), bytes) == 1)
                    records.emplace_back(reinterpret_cast<const char*>(bytes),
                                         type == typeA ? 4 : 16);
            }
        }
        std::string answer;
        append16(answer, read16(query)); // the query's id
        // Response and authoritative bits, the query's recursion-desired bit copied back,
        // recursion available, and the rcode in the low four bits. An unknown name asked with
        // recursion desired gives 0x8583.
        append16(answer, static_cast<std::uint16_t>(0x8000 | 0x0400 | (query[2] & 0x01) << 8 |
                                                    0x80 | rcode));
        append16(answer, 1);                                          // one question
        append16(answer, static_cast<std::uint16_t>(records.size())); // answers
        append16(answer, 0);
        append16(answer, 0);
        answer.append(reinterpret_cast<const char*>(query) + headerSize, end - headerSize);
        for (const std::string& data : records) {
            // A compression pointer to offset 12, where the question starts right after the
            // header.
            append16(answer, 0xc00c); // the question's name
            append16(answer, type);
            append16(answer, classIN);
            append16(answer, 0);
            append16(answer, 60); // TTL
            append16(answer, static_cast<std::uint16_t>(data.size()));
            answer += data;
        }
        ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 fromSize);
    }
}

} // namespace testing_support
