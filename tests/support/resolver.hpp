// What the system resolver gives first for a host name, asked the way binarysend asks: any
// address family, stream sockets over TCP, no AI_ADDRCONFIG. "localhost" is 127.0.0.1 or ::1
// first depending on the hosts file, and the dialer's failure names the first candidate.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace testing_support {

// "127.0.0.1:1977", "[::1]:1977"; "(unresolved)" when the resolver gives nothing.
inline std::string firstResolvedAddress(const char* host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) {
        return "(unresolved)";
    }
    std::string text = "(unresolved)";
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char address[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
            text = std::string(address) + ':' + std::to_string(port);
            break;
        }
        if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
            text = '[' + std::string(address) + "]:" + std::to_string(port);
            break;
        }
    }
    ::freeaddrinfo(found);
    return text;
}

} // namespace testing_support
