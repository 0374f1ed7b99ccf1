// binarysend under valgrind's memcheck: a full round trip against localclient, and failing
// runs that end in the report, each without a memory error or a leak (every kind of leak
// counts). The test process runs in a network namespace of its own, so port 1977 is its own.
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_client.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using Memcheck = testing_support::OnPrivateNetwork;

// binarysend is started without arguments, so a scripted peer has to listen on this port to be
// found.
constexpr std::uint16_t localClientPort = 1977;

// Runs binarysend with the given directory as its working directory, which is where the tests put
// dummy_file and look for the received file. When memcheck finds an error it replaces the
// program's exit status with 99, and leaks are made to count as errors, so a caller that checks
// for status 0 or 2 checks the memory at the same time.
testing_support::ProcessResult runUnderMemcheck(const std::filesystem::path& directory) {
    testing_support::ProcessOptions options;
    options.workingDirectory = directory;
    options.timeLimit = std::chrono::seconds(60);
    return testing_support::runProcess(VALGRIND_PATH,
                                       {"--quiet", "--leak-check=full", "--show-leak-kinds=all",
                                        "--errors-for-leak-kinds=all", "--error-exitcode=99",
                                        "--suppressions=" VALGRIND_SUPPRESSIONS, BINARYSEND_PATH},
                                       options);
}

using testing_support::LocalClient;

using testing_support::writeBytes;

TEST_F(Memcheck, AFullRoundTripHasNoErrorAndNoLeak) {
    testing_support::TemporaryDirectory directory;
    // 307217 bytes: 75 blocks of 4096 and 17 bytes over, so the last frame is a short one.
    const std::string file = testing_support::patterned(300 * 1024 + 17);
    writeBytes(directory.path() / "dummy_file", file);
    LocalClient localClient;
    const auto result = runUnderMemcheck(directory.path());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, testing_support::completeConsole());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files, some 300 KB each.
    EXPECT_TRUE(testing_support::readBytes(directory.path() / "received_file_withreply") == file)
        << "the file came back changed";
}

TEST_F(Memcheck, FailingRunsHaveNoErrorAndNoLeak) {
    {
        SCOPED_TRACE("no dummy_file: the report with its stack");
        testing_support::TemporaryDirectory directory;
        LocalClient localClient;
        const auto result = runUnderMemcheck(directory.path());
        // 2 is the program's own status for a reported failure; an error found by memcheck would
        // turn it into 99.
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        // rfind from position 0 can match at the start alone, so this is a prefix test and leaves
        // the stack after it open.
        EXPECT_EQ(result.err.rfind("panic: open dummy_file: no such file or directory\n", 0), 0u)
            << result.err;
    }
    {
        SCOPED_TRACE("a violation while waiting: the 1002 answer, then the report");
        testing_support::TemporaryDirectory directory;
        writeBytes(directory.path() / "dummy_file", "data");
        peer::ScriptedPeer localClient(localClientPort);
        localClient.run(
            [](peer::PeerConnection& c) {
                c.acceptHandshake(c.readHandshakeRequest());
                // Taking one whole message first puts the violation after the client has begun to
                // send, not right behind the handshake.
                c.readMessage();
                peer::FrameLayout masked;
                // A server's frames must be unmasked, so this bit alone makes the frame a
                // violation.
                masked.masked = true;
                c.sendRaw(peer::buildFrame(masked, "x"));
                // Keeps the socket open while the client sends its close frame and report; the
                // long limits allow for the slowdown under memcheck.
                c.waitForClientClose(std::chrono::seconds(60));
            },
            std::chrono::seconds(60));
        const auto result = runUnderMemcheck(directory.path());
        localClient.join();
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(result.err.rfind("panic: websocket: incorrect mask flag\n", 0), 0u) << result.err;
    }
}

} // namespace
