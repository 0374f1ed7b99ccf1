// For test programs built with tests/support/private_network_main.cpp: their tests run the
// executables against a local client on port 1977, which only a network namespace of the
// test process's own may offer. Each such test uses this fixture (a suite named after it:
// `using Suite = testing_support::OnPrivateNetwork;` and TEST_F), which skips it with the reason
// where no private network could be had, so no test ever reaches the host's own port 1977.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Why the test process could not enter a private network; empty when it did.
const std::string& privateNetworkUnavailable();

class OnPrivateNetwork : public testing::Test {
protected:
    void SetUp() override {
        if (!privateNetworkUnavailable().empty()) {
            GTEST_SKIP() << "no private network namespace here (" << privateNetworkUnavailable()
                         << "): the test would reach the host's port 1977";
        }
    }
};

} // namespace testing_support
