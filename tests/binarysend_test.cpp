// The binarysend program end to end: the real executable in a scratch working directory
// against a scripted local client on port 1977, checked on the wire, on the console, in the
// output file and in its exit status. The test process runs in a network namespace of its
// own, so port 1977 is its alone.
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/resolver.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using RoundTrip = testing_support::OnPrivateNetwork;
using Failures = testing_support::OnPrivateNetwork;
using Console = testing_support::OnPrivateNetwork;
using StandardStreams = testing_support::OnPrivateNetwork;

using namespace peer;
using namespace std::string_literals;
using namespace testing_support;

// A script plays the local client while the program runs as a child process. A typical test
// prepares a scratch directory, hands runAgainstLocalClient one answer per request it expects, and
// examines the LocalClientRun that comes back. The script reads a request, answers it, and after
// the last answer waits for the connection to close, so the length of the answer list also states
// how far the run should get. A complete run takes three answers: the self-address, the file
// coming back, and the message that answers the reply.
constexpr std::uint16_t localClientPort = 1977;
// The s suffix keeps the bytes after the NUL; as a plain C string the token would end after
// "surb". With NUL and 0xFF inside, a run also shows that the SURB is carried as raw bytes.
const std::string replySurb = "surb\x00\xff-token"s;

// What the local client answers to the n-th request (self-address, file, reply); a request
// without an answer is followed by waiting for the client to close the connection.
using Answer = std::function<std::string(const std::string& request)>;

// The response is captured by value, so the returned function may outlive the argument it was made
// from.
Answer fixed(std::string response) {
    return [response](const std::string&) { return response; };
}

// The mix network's usual answer to the send request: the file comes back with a SURB.
std::string fileBack(const std::string& request, std::optional<std::string_view> surb) {
    // The file's contents start at offset 106 of a send request. For an empty file the request is
    // exactly 106 bytes and the rest is an empty view; a shorter request makes substr throw
    // std::out_of_range. The view points into `request`, which outlives the call.
    return receivedMessage(std::string_view(request).substr(2 + 96 + 8), surb);
}

// The second and third answers of an ordinary complete run; replyBack carries no SURB, because one
// in the last message is a failure.
const Answer echoWithSurb = [](const std::string& r) { return fileBack(r, replySurb); };
const Answer replyBack = fixed(receivedMessage(replyText));

// What one run left behind. The script fills the handshake, the requests and the close flag while
// the program is running; the result and the wire are added once each side has ended.
struct LocalClientRun {
    ProcessResult result;
    std::string handshakeRequest;
    std::vector<ClientMessage> requests; // as the local client received them
    // Stays false when the script does not get as far as waiting for the close.
    bool closedWithoutCloseFrame = false;
    std::string wire; // every byte the client sent

    // Whether the wire carried the handshake request and the requests' frames, nothing else.
    bool wireHoldsOnlyTheRequests() const {
        // Rebuilds the stream from the raw handshake and the raw frames in order of arrival. Text
        // that strayed into the socket, such as a console line or a failure report, makes the two
        // strings differ.
        std::string expected = handshakeRequest;
        for (const ClientMessage& request : requests) {
            for (const ClientFrame& frame : request.frames)
                expected += frame.raw;
        }
        return wire == expected;
    }
};

// Runs binarysend in `directory` against a local client giving `answers` in turn.
LocalClientRun runAgainstLocalClient(const std::filesystem::path& directory,
                                     std::vector<Answer> answers,
                                     testing_support::ProcessOptions options = {}) {
    // Created before the process starts, because the peer listens from its construction on; a
    // program started earlier could find the port refusing connections.
    ScriptedPeer localClient(localClientPort);
    LocalClientRun run;
    // The script writes into `run` by reference while this function waits for the process, so
    // `run` is complete only after the join below.
    localClient.run([&](PeerConnection& c) {
        const HandshakeRequest request = c.readHandshakeRequest();
        run.handshakeRequest = request.raw;
        c.acceptHandshake(request);
        for (const Answer& answer : answers) {
            // The request is stored before it is answered, so it is kept even when it is the last
            // one before a failure, and the answer can be computed from its payload.
            run.requests.push_back(c.readMessage());
            c.sendRaw(serverBinary(answer(run.requests.back().payload)));
        }
        // Everything the program sends after its last answered request counts here: a close frame,
        // or one request too many, raises the count and turns the flag false, as does a client
        // that does not close.
        const std::size_t before = c.received().size();
        run.closedWithoutCloseFrame = c.waitForClientClose() && c.received().size() == before;
    });
    // Set last, so a working directory in the caller's options is overridden by `directory`.
    options.workingDirectory = directory;
    run.result = testing_support::runProcess(BINARYSEND_PATH, {}, options);
    // Joining ends the script's use of `run` and yields all bytes received, so it must come before
    // the return.
    run.wire = localClient.join();
    return run;
}

// The mask drops the file type: a regular file's 0100644 becomes 0644. `status` starts zeroed, so
// a missing file gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Starts no local client, for tests in which nothing listens or which script a peer of their own.
testing_support::ProcessResult runInDirectory(const std::filesystem::path& directory) {
    testing_support::ProcessOptions options;
    options.workingDirectory = directory;
    return testing_support::runProcess(BINARYSEND_PATH, {}, options);
}

// Without a newline, find gives npos and the whole text is returned; an empty text gives an empty
// line.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// ---- Complete runs ----

struct CompleteCase {
    const char* name;
    std::string file;
    // No value means a message without a SURB, an empty string one whose SURB has no bytes. Both
    // must lead to a reply request with an empty SURB.
    std::optional<std::string> surbFromNetwork; // the SURB the file comes back with
    std::string answer;                         // the reply's message as it comes back
};

TEST_F(RoundTrip, CompletesAndShowsEveryStepOnTheConsoleAndTheWire) {
    // 5,243,003 bytes, so the send request has 5,243,109: 1,280 full frames of 4096 bytes and a
    // last one of 229.
    const std::string large = patterned(5 * 1024 * 1024 + 123);
    const CompleteCase cases[] = {
        {"small file", "some file\ncontents\x00\xff"s, replySurb, replyText},
        {"empty file", "", replySurb, replyText},
        {"several MiB", large, replySurb, replyText},
        {"file back without SURB", "abc", std::nullopt, replyText},
        {"present, empty SURB", "abc", ""s, replyText},
        {"answer of raw bytes", "abc", replySurb, "nul\x00, \xff\xfe invalid UTF-8, %v and %%v"s},
    };
    for (const CompleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the output file is created by the run itself and the
        // mode checked below is that of a new file.
        testing_support::TemporaryDirectory directory;
        writeBytes(directory.path() / "dummy_file", c.file);
        const auto fileAnswer = [&](const std::string& r) {
            return fileBack(r, c.surbFromNetwork);
        };
        const LocalClientRun run =
            runAgainstLocalClient(directory.path(), {fixed(selfAddressResponse()), fileAnswer,
                                                     fixed(receivedMessage(c.answer))});

        EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, completeConsole(c.answer));
        EXPECT_EQ(readBytes(directory.path() / "received_file_withreply"), c.file);
        EXPECT_EQ(modeOf(directory.path() / "received_file_withreply"), 0644u);
        EXPECT_TRUE(run.closedWithoutCloseFrame);

        // ASSERT rather than EXPECT, since the lines below index all three requests.
        ASSERT_EQ(run.requests.size(), 3u);
        EXPECT_EQ(run.requests[0].payload, "\x02");
        // The request must hold the file byte for byte; comparing the whole payload also catches a
        // wrong header.
        EXPECT_EQ(run.requests[1].payload, sendRequest(testAddress, c.file, '\x01'));
        EXPECT_EQ(run.requests[1].payload.size(), 106 + c.file.size());
        // An absent SURB goes back as an empty one: 01, S = 0, M = 56, the text (73 bytes).
        EXPECT_EQ(run.requests[2].payload, replyRequest(c.surbFromNetwork.value_or(""), replyText));
        for (const ClientMessage& request : run.requests)
            EXPECT_EQ(request.opcode, platform::opBinary);
        // The send request is cut into full 4096-byte frames and one final rest.
        const std::vector<ClientFrame>& frames = run.requests[1].frames;
        // Division rounded up: 109 bytes for "abc" give (109 + 4095) / 4096 = 1 frame.
        EXPECT_EQ(frames.size(), (run.requests[1].payload.size() + 4095) / 4096);
        // Leaves out the last frame, which may be shorter. Writing i + 1 < size() instead of i <
        // size() - 1 avoids unsigned wraparound when there are no frames.
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            EXPECT_EQ(frames[i].header.length, 4096u);
            EXPECT_FALSE(frames[i].header.fin);
        }
    }
}

TEST_F(RoundTrip, TruncatesALongerOutputFileAndKeepsItsPermissionBits) {
    testing_support::TemporaryDirectory directory;
    writeBytes(directory.path() / "dummy_file", "short");
    // Much longer than the 5 bytes that replace it, so a write without truncation would leave
    // 9,995 x's behind. Mode 0600 differs from the 0644 of a new file, so deleting and recreating
    // the file would show too.
    writeBytes(directory.path() / "received_file_withreply", std::string(10000, 'x'));
    ::chmod((directory.path() / "received_file_withreply").c_str(), 0600);
    const LocalClientRun run = runAgainstLocalClient(
        directory.path(), {fixed(selfAddressResponse()), echoWithSurb, replyBack});
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_EQ(readBytes(directory.path() / "received_file_withreply"), "short");
    EXPECT_EQ(modeOf(directory.path() / "received_file_withreply"), 0600u);
}

TEST_F(RoundTrip, ReadsAFileWhoseSizeIsNotKnownInAdvance) {
    testing_support::TemporaryDirectory directory;
    // Files under /proc report a size of 0 although they have contents, so a reader that trusts
    // the size would send nothing. "self" is whichever process reads it, here binarysend.
    std::filesystem::create_symlink("/proc/self/status", directory.path() / "dummy_file");
    const LocalClientRun run = runAgainstLocalClient(
        directory.path(), {fixed(selfAddressResponse()), echoWithSurb, replyBack});
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    ASSERT_EQ(run.requests.size(), 3u);
    EXPECT_NE(run.requests[1].payload.find("Name:"), std::string::npos)
        << "the file's contents were sent";
    // The test cannot read the same contents itself, so the output is compared with what the
    // program sent, from offset 106 on.
    EXPECT_EQ(readBytes(directory.path() / "received_file_withreply"),
              run.requests[1].payload.substr(106));
}

// ---- Failures: the report, exit status 2, and the connection closed ----

struct FailureCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare; // the working directory
    // As many answers as requests expected before the failure; the last one is what the program
    // has in hand when it fails.
    std::vector<Answer> answers;
    std::string panic;        // the failure's text
    std::string consoleLines; // what was printed before it
};

TEST_F(Failures, EndTheRunWithTheReportAndStatus2) {
    const auto withFile = [](const std::filesystem::path& d) {
        writeBytes(d / "dummy_file", "data");
    };
    // The cases follow the order of a run, each failing a little later or in another way. The
    // short self-address response drops one address byte: tag plus 95 makes 96 where 97 are due.
    // The bad length comes from one "x" appended to an otherwise correct message. The console
    // lines show the last step begun before the failure.
    const FailureCase cases[] = {
        {"dummy_file missing",
         [](const std::filesystem::path&) {},
         {fixed(selfAddressResponse())},
         "open dummy_file: no such file or directory",
         ""},
        {"dummy_file a directory",
         [](const std::filesystem::path& d) {
             // A directory can be opened for reading and fails only at the read, hence "read" in
             // the text. The output case below fails at the open, because a directory cannot be
             // opened for writing.
             std::filesystem::create_directory(d / "dummy_file");
         },
         {fixed(selfAddressResponse())},
         "read dummy_file: is a directory",
         ""},
        {"self-address response of 96 bytes",
         withFile,
         {fixed("\x02"s + testAddress.substr(1))},
         "Received invalid response",
         ""},
        {"self-address response with tag 1",
         withFile,
         {fixed("\x01"s + testAddress)},
         "Received invalid response",
         ""},
        {"error response to the send request",
         withFile,
         {fixed(selfAddressResponse()), fixed(errorResponse("oops"))},
         "Received invalid response!",
         lineSending + lineWaiting},
        {"received message with a bad length",
         withFile,
         {fixed(selfAddressResponse()), fixed(receivedMessage("abc", replySurb) + "x")},
         "invalid msg len",
         lineSending + lineWaiting},
        // A failed write of the output file is a failure like any other: nothing is lost silently.
        {"output file cannot be written",
         [&](const std::filesystem::path& d) {
             withFile(d);
             std::filesystem::create_directory(d / "received_file_withreply");
         },
         {fixed(selfAddressResponse()), echoWithSurb},
         "open received_file_withreply: is a directory",
         lineSending + lineWaiting + lineWriting},
        {"second message carries a SURB",
         withFile,
         {fixed(selfAddressResponse()), echoWithSurb, fixed(receivedMessage(replyText, ""))},
         "did not expect a replySURB!",
         lineSending + lineWaiting + lineWriting + lineReplying + lineWaiting},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TemporaryDirectory directory;
        c.prepare(directory.path());
        const LocalClientRun run = runAgainstLocalClient(directory.path(), c.answers);
        EXPECT_EQ(run.result.exitStatus, 2);
        EXPECT_EQ(run.result.out, c.consoleLines);
        // Compares up to and including the blank line, leaving out the call stack that follows. If
        // there is no blank line, npos + 2 wraps to 1 and the one character left cannot match.
        EXPECT_EQ(run.result.err.substr(0, run.result.err.find("\n\n") + 2),
                  "panic: " + c.panic + "\n\n");
        EXPECT_TRUE(run.closedWithoutCloseFrame) << "closed before the report, by TCP alone";
        EXPECT_EQ(run.requests.size(), c.answers.size());
    }
}

TEST_F(Failures, TheReportNamesTheCallChainWithFilesAndLines) {
    testing_support::TemporaryDirectory directory;
    // No dummy_file exists, so the failure arises deep in the calls, inside platform::readFile.
    const LocalClientRun run =
        runAgainstLocalClient(directory.path(), {fixed(selfAddressResponse())});
    EXPECT_EQ(firstLine(run.result.err), "panic: open dummy_file: no such file or directory");
    // Skips the message and the blank line, so a function is looked for in the stack alone.
    const std::string stack = run.result.err.substr(run.result.err.find("\n\n") + 2);
    for (const char* function :
         {"platform::readFile", "sendFileWithReply", "sendBinaryWithReply", "main"}) {
        EXPECT_NE(stack.find(function), std::string::npos) << function << " missing from:\n"
                                                           << stack;
    }
    EXPECT_LT(stack.find("platform::readFile"), stack.find("sendBinaryWithReply"))
        << "innermost first";
    EXPECT_NE(stack.find("binarysend.cpp:"), std::string::npos) << stack;
}

TEST_F(Failures, RunningOutOfMemoryIsAFailureLikeAnyOther) {
#if UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    testing_support::TemporaryDirectory directory;
    // A file that claims 1 GiB (sparse), read by a process allowed 256 MiB of address space.
    writeBytes(directory.path() / "dummy_file", "");
    // Extends the empty file without writing data, so the 1 GiB takes up hardly any disk space.
    std::filesystem::resize_file(directory.path() / "dummy_file", std::uintmax_t{1} << 30);
    testing_support::ProcessOptions options;
    options.addressSpaceLimit = std::size_t{256} << 20;
    const LocalClientRun run =
        runAgainstLocalClient(directory.path(), {fixed(selfAddressResponse())}, options);
    EXPECT_EQ(run.result.exitStatus, 2);
    // 2^30 + 1: the buffer asked for is one byte larger than the file's size.
    EXPECT_EQ(firstLine(run.result.err), "panic: out of memory: cannot allocate 1073741825 bytes");
    EXPECT_EQ(run.result.out, "");
    EXPECT_TRUE(run.closedWithoutCloseFrame);
}

TEST_F(Failures, NothingListeningIsAConnectionRefusedReport) {
    testing_support::TemporaryDirectory directory;
    // No peer is created, so the port has no listener and the connect is refused.
    const ProcessResult result = runInDirectory(directory.path());
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    // localhost's first address: 127.0.0.1, or ::1 where the hosts file lists that first.
    EXPECT_EQ(firstLine(result.err),
              "panic: dial tcp " +
                  testing_support::firstResolvedAddress("localhost", localClientPort) +
                  ": connect: connection refused");
    EXPECT_EQ(result.err.substr(result.err.find('\n'), 2), "\n\n");
}

TEST_F(Failures, TheLocalClientDroppingTheConnectionIsAnAbnormalClosure) {
    testing_support::TemporaryDirectory directory;
    ScriptedPeer localClient(localClientPort);
    // Takes the self-address request, then closes TCP with neither an answer nor a close frame, so
    // the program meets the end of the stream while waiting for a message.
    localClient.run([](PeerConnection& c) {
        c.acceptHandshake(c.readHandshakeRequest());
        c.readMessage();
        c.close();
    });
    const ProcessResult result = runInDirectory(directory.path());
    localClient.join();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(firstLine(result.err),
              "panic: websocket: close 1006 (abnormal closure): unexpected EOF");
}

// ---- The console ----

TEST_F(Console, AGoneReaderEndsTheRunByBrokenPipeUnlessThatSignalIsIgnored) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        testing_support::TemporaryDirectory directory;
        writeBytes(directory.path() / "dummy_file", "data");
        testing_support::ProcessOptions options;
        options.stdoutReaderGone = true;
        options.ignoreSigpipe = ignored;
        // With the default action the first console write kills the program. That write comes
        // after the self-address answer and before the send request, so the script may expect only
        // one request; a second answer would have it wait for a request that does not come.
        const LocalClientRun run = runAgainstLocalClient(
            directory.path(),
            ignored ? std::vector<Answer>{fixed(selfAddressResponse()), echoWithSurb, replyBack}
                    : std::vector<Answer>{fixed(selfAddressResponse())},
            options);
        if (ignored) {
            // With the signal ignored, the failed console writes do not count as failures and the
            // file is still written.
            EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
            EXPECT_EQ(readBytes(directory.path() / "received_file_withreply"), "data");
        } else {
            EXPECT_EQ(run.result.signal, SIGPIPE);
        }
        EXPECT_TRUE(run.closedWithoutCloseFrame);
    }
}

// ---- Standard streams ----

// A standard stream closed at the start must not lend its number to the connection: what is
// written to that stream would go into the WebSocket stream.
TEST_F(StandardStreams, ClosedOnesStayOutOfTheConnection) {
    const std::string console = completeConsole();
    const std::pair<const char*, std::vector<int>> closings[] = {
        {"standard input closed", {STDIN_FILENO}},
        {"standard output closed", {STDOUT_FILENO}},
        {"standard error closed", {STDERR_FILENO}},
        {"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
    };
    for (const auto& [name, closed] : closings) {
        // A closed stream can deliver nothing to the test, so the text expected from it is empty.
        const bool outClosed = std::ranges::count(closed, STDOUT_FILENO) != 0;
        const bool errClosed = std::ranges::count(closed, STDERR_FILENO) != 0;
        testing_support::ProcessOptions options;
        options.closedDescriptors = closed;
        {
            SCOPED_TRACE(std::string(name) + ", a complete run");
            testing_support::TemporaryDirectory directory;
            writeBytes(directory.path() / "dummy_file", "data");
            const LocalClientRun run = runAgainstLocalClient(
                directory.path(), {fixed(selfAddressResponse()), echoWithSurb, replyBack}, options);
            EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
            EXPECT_EQ(run.result.signal, 0);
            EXPECT_EQ(run.result.out, outClosed ? "" : console);
            EXPECT_EQ(run.result.err, "");
            EXPECT_EQ(readBytes(directory.path() / "received_file_withreply"), "data");
            EXPECT_EQ(run.requests.size(), 3u);
            // A check instead of an ASSERT, which would leave the test and skip the failing run
            // and the remaining closings.
            if (run.requests.size() == 3u) {
                EXPECT_EQ(run.requests[2].payload, replyRequest(replySurb, replyText));
            }
            // POSIX gives a new descriptor the lowest free number, so with standard output closed
            // a socket could become number 1 and console lines would then appear on the wire.
            EXPECT_TRUE(run.wireHoldsOnlyTheRequests());
            EXPECT_TRUE(run.closedWithoutCloseFrame);
        }
        {
            SCOPED_TRACE(std::string(name) + ", a failing run");
            testing_support::TemporaryDirectory directory;
            writeBytes(directory.path() / "dummy_file", "data");
            // The unexpected SURB in the third answer makes the run fail at its very end, so the
            // console lines as well as the failure report are produced while the connection is
            // open or has just been used.
            const LocalClientRun run = runAgainstLocalClient(
                directory.path(),
                {fixed(selfAddressResponse()), echoWithSurb, fixed(receivedMessage(replyText, ""))},
                options);
            EXPECT_EQ(run.result.exitStatus, 2);
            EXPECT_EQ(firstLine(run.result.err),
                      errClosed ? "" : "panic: did not expect a replySURB!");
            EXPECT_EQ(run.requests.size(), 3u);
            EXPECT_TRUE(run.wireHoldsOnlyTheRequests());
            EXPECT_TRUE(run.closedWithoutCloseFrame);
        }
    }
}

} // namespace
