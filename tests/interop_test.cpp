// binarysend against localclient, the Boost.Beast stand-in: two independent WebSocket
// implementations completing the whole round trip, files of every size coming back whole.
#include "tests/support/files.hpp"
#include "tests/support/local_client.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace {

using Interop = testing_support::OnPrivateNetwork;

using testing_support::readBytes;
using testing_support::writeBytes;

const std::string expectedConsole =
    "sending content of 'dummy file' over the mix network...\n"
    "waiting to receive a message from the mix network...\n"
    "writing the file back to the disk!\n"
    "sending 'hello from reply SURB! - thanks for sending me the file!' (using reply SURB) over "
    "the mix network...\n"
    "waiting to receive a message from the mix network...\n"
    "received hello from reply SURB! - thanks for sending me the file! from the mix network!\n";

TEST_F(Interop, RoundTripsAgainstTheStandInLocalClient) {
    std::string large(6 * 1024 * 1024 + 4095, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i ^ (i >> 11));
    const std::pair<const char*, std::string> files[] = {
        {"small file", "a small file\n"},
        {"empty file", ""},
        {"several MiB", large},
    };
    testing_support::LocalClient localClient;
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        testing_support::TemporaryDirectory directory;
        writeBytes(directory.path() / "dummy_file", contents);
        testing_support::ProcessOptions options;
        options.workingDirectory = directory.path();
        const testing_support::ProcessResult result =
            testing_support::runProcess(BINARYSEND_PATH, {}, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, expectedConsole);
        EXPECT_TRUE(readBytes(directory.path() / "received_file_withreply") == contents)
            << "the file came back changed";
    }
}

} // namespace
