// The entry of test programs that run the executables against a local client on port 1977:
// the whole test process moves into a network namespace of its own first, so that port is
// its alone, and files are created with the usual permission bits.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char** argv) {
    ::umask(022);
    const bool isolated = testing_support::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    if (!isolated)
        std::fprintf(stderr,
                     "note: no private network namespace here; using the host's port 1977\n");
    return RUN_ALL_TESTS();
}
