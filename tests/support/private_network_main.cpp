// The entry of test programs that run the executables against a local client on port 1977:
// the whole test process moves into a network namespace of its own first, from the main
// thread before any other starts, so that port is its alone; files are created with the usual
// permission bits. Where no private network can be had, the tests (OnPrivateNetwork) skip.
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

std::string& unavailableReason() {
    static std::string reason;
    return reason;
}

} // namespace

const std::string& testing_support::privateNetworkUnavailable() {
    return unavailableReason();
}

int main(int argc, char** argv) {
    ::umask(022);
    unavailableReason() = testing_support::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
