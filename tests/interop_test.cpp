// binarysend against localclient, the Boost.Beast stand-in: two independent WebSocket
// implementations completing the whole round trip, files of every size coming back whole.
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_client.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace {

using Interop = testing_support::OnPrivateNetwork;

using testing_support::readBytes;
using testing_support::writeBytes;

TEST_F(Interop, RoundTripsAgainstTheStandInLocalClient) {
    // 6,295,551 bytes, one short of a multiple of 4096, so the last piece is a partial one for any
    // power-of-two chunk size above 1.
    const std::string large = testing_support::patterned(6 * 1024 * 1024 + 4095);
    const std::pair<const char*, std::string> files[] = {
        {"small file", "a small file\n"},
        {"empty file", ""},
        {"several MiB", large},
    };
    // One server takes all three runs, so each later file also checks that it still serves after
    // the previous client has gone.
    testing_support::LocalClient localClient;
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        // A fresh directory for each file: a received file left by an earlier run cannot pass for
        // this one's.
        testing_support::TemporaryDirectory directory;
        writeBytes(directory.path() / "dummy_file", contents);
        testing_support::ProcessOptions options;
        options.workingDirectory = directory.path();
        const testing_support::ProcessResult result =
            testing_support::runProcess(BINARYSEND_PATH, {}, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, testing_support::completeConsole());
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents, megabytes of
        // them, on a mismatch.
        EXPECT_TRUE(readBytes(directory.path() / "received_file_withreply") == contents)
            << "the file came back changed";
    }
}

} // namespace
