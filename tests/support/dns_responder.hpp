// A tiny DNS responder on the loopback host, for resolver cases that ask nobody else: it
// answers A and AAAA questions from a table of its own over UDP, a name it does not know with
// NXDOMAIN, and a name marked so with SERVFAIL. It binds 127.0.0.1 port 53 by default, which
// only a network namespace of the test's own offers (see enterPrivateResolver in process.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct DnsAnswer {
    std::vector<std::string> ipv4; // "127.0.0.1"
    std::vector<std::string> ipv6; // "::1"
    bool serverFailure = false;    // SERVFAIL to every question about the name
};

class DnsResponder {
public:
    // Names without the final dot, in lower case.
    explicit DnsResponder(std::map<std::string, DnsAnswer> table, std::uint16_t port = 53);
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;
    ~DnsResponder();

    // Empty when it listens; otherwise why it could not.
    const std::string& failure() const { return failure_; }
    // The names asked about so far, in the order the questions came ("name A", "name AAAA").
    std::vector<std::string> questions() const;

private:
    void serve();

    std::map<std::string, DnsAnswer> table_;
    std::string failure_;
    int socket_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

} // namespace testing_support
