// Faults injected by the local client, against the real binarysend executable on port 1977:
// the connection cut at every byte offset of the handshake answer and of the first response
// frame, and each control frame and protocol violation at each of the three receives. Every
// run must end with exit status 2 and the expected report within seconds, with the TCP
// connection closed, and with no close frame of the client's own: the client sends one only
// to answer the peer's close frame or a violation (status 1002 and the violation's text).
//
// The test process runs in a network namespace of its own (tests/support/private_network_main),
// entered before any thread starts. Cases run on several worker threads at once: the first in
// that namespace, each other one in a further namespace of its own, so each has its own port
// 1977.
#include "binary/protocol.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using FaultMatrix = testing_support::OnPrivateNetwork;

using namespace peer;
using testing_support::receivedMessage;
using testing_support::selfAddressResponse;
using namespace std::chrono_literals;

constexpr std::uint16_t localClientPort = 1977;
// A run that meets its fault ends at once; this only bounds one that would hang.
constexpr auto runLimit = testing_support::scaled(20s);

const std::string fileContents = "file contents";
const std::string replySurb = "surb";

// The local client's proper answers to the first two requests.
const std::string selfAddressFrame = serverBinary(selfAddressResponse());
const std::string fileBackFrame = serverBinary(receivedMessage(fileContents, replySurb));

using Script = std::function<void(PeerConnection&, const HandshakeRequest&)>;

struct ControlFrame {
    std::uint8_t opcode;
    std::string payload;
    bool operator==(const ControlFrame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ControlFrame& frame) {
    return out << "opcode " << int(frame.opcode) << " payload \"" << frame.payload << '"';
}

struct FaultCase {
    std::string name;
    Script script;                      // after the handshake request was read
    std::string panic;                  // the failure's text
    std::vector<ControlFrame> expected; // control frames the client sends
};

struct Outcome {
    testing_support::ProcessResult result;
    std::vector<ControlFrame> controlFrames;
    bool closedByClient = false;
};

Outcome runCase(ScriptedPeer& localClient, const FaultCase& c,
                const std::filesystem::path& directory) {
    Outcome outcome;
    localClient.run([&](PeerConnection& conn) {
        const HandshakeRequest request = conn.readHandshakeRequest();
        c.script(conn, request);
        outcome.closedByClient = conn.waitForClientClose(runLimit);
        for (const ClientFrame& frame :
             splitClientFrames(std::string_view(conn.received()).substr(request.raw.size()))) {
            if (platform::isControlOpcode(frame.header.opcode)) {
                outcome.controlFrames.push_back({frame.header.opcode, frame.payload});
            }
        }
    });
    testing_support::ProcessOptions options;
    options.workingDirectory = directory;
    options.timeLimit = runLimit;
    outcome.result = testing_support::runProcess(BINARYSEND_PATH, {}, options);
    localClient.join();
    return outcome;
}

// Runs the cases on worker threads and checks every outcome. The first worker stays in the
// process's private network; the others each enter one of their own, and those the system
// refuses one leave the cases to the rest.
void runAll(const std::vector<FaultCase>& cases) {
    testing_support::TemporaryDirectory directory;
    std::ofstream(directory.path() / "dummy_file") << fileContents;
    const unsigned workers = std::min(8u, std::max(2u, std::thread::hardware_concurrency()));

    std::vector<Outcome> outcomes(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    std::mutex errorsMutex;
    std::vector<std::string> errors;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            if (w > 0 && !testing_support::enterThreadNetwork().empty()) return;
            // One listener per worker for all its cases: a child process started by another
            // worker holds a copy of every descriptor until its exec, so a listener closed and
            // opened again could find its port still taken.
            try {
                ScriptedPeer localClient(localClientPort);
                for (std::size_t i = next++; i < cases.size(); i = next++)
                    outcomes[i] = runCase(localClient, cases[i], directory.path());
            } catch (const PeerError& error) {
                std::lock_guard lock(errorsMutex);
                errors.push_back(error.what());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& error : errors)
        ADD_FAILURE() << "local client: " << error;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(o.result.timedOut) << "still running after " << runLimit.count() << " s";
        EXPECT_EQ(o.result.exitStatus, 2) << o.result.err;
        EXPECT_EQ(o.result.err.substr(0, o.result.err.find("\n\n") + 2),
                  "panic: " + c.panic + "\n\n");
        EXPECT_TRUE(o.closedByClient) << "the client closed the TCP connection";
        EXPECT_EQ(o.controlFrames, c.expected);
    }
}

const std::string eofText = "websocket: close 1006 (abnormal closure): unexpected EOF";

TEST_F(FaultMatrix, CutAtEveryByteOfTheHandshakeAnswer) {
    const std::size_t answerSize = acceptAnswer("x").size();
    std::vector<FaultCase> cases;
    for (std::size_t cut = 0; cut < answerSize; ++cut) {
        cases.push_back({"answer cut after " + std::to_string(cut) + " bytes",
                         [cut](PeerConnection& conn, const HandshakeRequest& request) {
                             conn.sendRaw(acceptAnswer(request.key).substr(0, cut));
                             conn.shutdownWrite();
                         },
                         "websocket: connection closed before the end of the handshake answer",
                         {}});
    }
    runAll(cases);
}

TEST_F(FaultMatrix, CutAtEveryByteOfTheFirstResponseFrame) {
    std::vector<FaultCase> cases;
    for (const bool withAnswer : {false, true}) {
        for (std::size_t cut = 0; cut < selfAddressFrame.size(); ++cut) {
            const std::string part = selfAddressFrame.substr(0, cut);
            cases.push_back(
                {"frame cut after " + std::to_string(cut) + " bytes" +
                     (withAnswer ? ", sent with the answer" : ", sent after the request"),
                 [part, withAnswer](PeerConnection& conn, const HandshakeRequest& request) {
                     conn.sendRaw(acceptAnswer(request.key) + (withAnswer ? part : ""));
                     conn.readMessage();
                     if (!withAnswer) conn.sendRaw(part);
                     conn.shutdownWrite();
                 },
                 eofText,
                 {}});
        }
    }
    runAll(cases);
}

struct Injection {
    std::string name;
    std::string bytes;                  // what the local client sends while the client waits
    std::string panic;                  // then it ends its side of the stream
    std::vector<ControlFrame> expected; // the client's answer
};

ControlFrame protocolError(std::string_view text) {
    return {platform::opClose, closePayload(1002, text)};
}

Injection violation(std::string name, std::string bytes, std::string text) {
    return {std::move(name), std::move(bytes), "websocket: " + text, {protocolError(text)}};
}

std::vector<Injection> injections() {
    const std::string payload126(126, 'p');
    return {
        {"ping", serverPing("are you there"), eofText, {{platform::opPong, "are you there"}}},
        {"empty ping", serverPing(""), eofText, {{platform::opPong, ""}}},
        {"pong", serverPong("unasked"), eofText, {}},
        {"close 1000",
         serverClose(1000),
         "websocket: close 1000 (normal)",
         {{platform::opClose, closePayload(1000)}}},
        {"close 1001 with a reason",
         serverClose(1001, "bye"),
         "websocket: close 1001 (going away): bye",
         {{platform::opClose, closePayload(1001)}}},
        {"close 4000",
         serverClose(4000),
         "websocket: close 4000",
         {{platform::opClose, closePayload(4000)}}},
        {"close without status",
         serverCloseEmpty(),
         "websocket: close 1005 (no status)",
         {{platform::opClose, ""}}},
        {"close with a one-byte payload",
         buildFrame(layout(platform::opClose), "\x03"),
         "websocket: close 1005 (no status)",
         {{platform::opClose, ""}}},
        violation("reserved bit", buildFrame(withRsv(layout(platform::opBinary), 4), "x"),
                  "unexpected reserved bits 0x40"),
        violation("continuation first", serverContinuation("x"),
                  "continuation after final message frame"),
        violation("text inside a fragmented message", serverBinary("a", false) + serverText("b"),
                  "message start before final message frame"),
        violation("ping of 126 bytes", buildFrame(layout(platform::opPing), payload126),
                  "control frame length > 125"),
        violation("ping not final", buildFrame(layout(platform::opPing, false), "x"),
                  "control frame not final"),
        violation("opcode 3", buildFrame(layout(3), "x"), "unknown opcode 3"),
        violation("opcode 11", buildFrame(layout(11), "x"), "unknown opcode 11"),
        violation("masked frame", buildFrame(masked(layout(platform::opBinary)), "x"),
                  "incorrect mask flag"),
        violation("close 1005 on the wire", serverClose(1005), "invalid close code"),
        violation("close 2999", serverClose(2999), "invalid close code"),
        violation("close reason not UTF-8", serverClose(1000, "\xC0\x80"),
                  "invalid utf8 payload in close frame"),
        {"length with the top bit set",
         buildFrame(announcing(layout(platform::opBinary), std::uint64_t{1} << 63)),
         "websocket: read limit exceeded",
         {}},
    };
}

TEST_F(FaultMatrix, ControlFramesAndViolationsAtEachReceive) {
    const char* waits[] = {"self-address response", "file back", "reply back"};
    std::vector<FaultCase> cases;
    for (int wait = 0; wait < 3; ++wait) {
        for (const Injection& injection : injections()) {
            cases.push_back({injection.name + " instead of the " + waits[wait],
                             [wait, bytes = injection.bytes](PeerConnection& conn,
                                                             const HandshakeRequest& request) {
                                 conn.acceptHandshake(request);
                                 const std::string answers[] = {selfAddressFrame, fileBackFrame};
                                 for (int i = 0; i < wait; ++i) {
                                     conn.readMessage();
                                     conn.sendRaw(answers[i]);
                                 }
                                 conn.readMessage();
                                 conn.sendRaw(bytes);
                                 conn.shutdownWrite();
                             },
                             injection.panic, injection.expected});
        }
    }
    runAll(cases);
}

} // namespace
