// For test programs built with tests/support/private_resolver_main.cpp: the whole process runs
// in a network namespace of its own (as with private_network_main.cpp) and in a mount namespace
// of its own, where name resolution reads the files below and asks a nameserver on the
// loopback host, which only the test's own DnsResponder (dns_responder.hpp) answers. No query
// leaves the machine, and the host's resolver configuration plays no part. Each test that
// resolves names uses the fixture (a suite named after it, TEST_F), which skips it with the
// reason where the namespaces could not be had.
#pragma once

#include "tests/support/private_network.hpp"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

inline constexpr const char* privateHostsFile = "127.0.0.1 localhost\n::1 localhost\n";
// Generous timeouts: the responder is a thread of a test that may run on a busy machine.
inline constexpr const char* privateResolvConf =
    "nameserver 127.0.0.1\noptions timeout:10 attempts:2 ndots:1\n";
inline constexpr const char* privateNsswitch = "hosts: files dns\n";

// Why the test process could not have a resolver configuration of its own; empty when it did.
const std::string& privateResolverUnavailable();

class OnPrivateResolver : public testing::Test {
protected:
    void SetUp() override {
        if (!privateResolverUnavailable().empty()) {
            GTEST_SKIP() << "no private resolver configuration here ("
                         << privateResolverUnavailable()
                         << "): the test would ask the host's resolver";
        }
    }
};

} // namespace testing_support
