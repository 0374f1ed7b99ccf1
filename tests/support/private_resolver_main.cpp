// The entry of test programs that resolve names: the whole process moves into a network
// namespace of its own and then a mount namespace of its own with the resolver files of
// private_resolver.hpp, from the main thread before any other starts and before any name is
// resolved. Where that cannot be had, the tests (OnPrivateNetwork, OnPrivateResolver) skip.
#include "tests/support/private_resolver.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

std::string& networkReason() {
    static std::string reason;
    return reason;
}

std::string& resolverReason() {
    static std::string reason;
    return reason;
}

} // namespace

const std::string& testing_support::privateNetworkUnavailable() {
    return networkReason();
}

const std::string& testing_support::privateResolverUnavailable() {
    return resolverReason();
}

int main(int argc, char** argv) {
    ::umask(022);
    networkReason() = testing_support::enterPrivateNetwork();
    resolverReason() =
        networkReason().empty()
            ? testing_support::enterPrivateResolver(testing_support::privateHostsFile,
                                                    testing_support::privateResolvConf,
                                                    testing_support::privateNsswitch)
            : "no private network namespace: " + networkReason();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
