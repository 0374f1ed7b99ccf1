// localclient's faults on demand. Without sockets: their names and parameters, what goes
// together and what is refused, --fault on the command line, and the exact bytes of each
// faulty frame and malformed response. Then the real binarysend against the real localclient
// made to misbehave with --fault, one fault (or a composition) a case: binarysend's exact
// report and exit status, and for the faults it survives the whole round trip; on
// localclient's side, the fault's trace line, its event, and the events file valid against its
// schema; the frames of a fault among pongs, faults set and cleared at run time, and the peak
// memory of a message under faults.
//
// The test process runs in a network namespace of its own (tests/support/private_network_main),
// so localclient may listen on port 1977, where binarysend always connects.
#include "binary/protocol.hpp"
#include "localclient/fault_batch.hpp"
#include "localclient/faults.hpp"
#include "localclient/network.hpp"
#include "localclient/options.hpp"
#include "localclient/server.hpp"
#include "platform/buffer.hpp"
#include "platform/handshake.hpp"
#include "tests/support/connection_lines.hpp"
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <numeric>
#include <optional>
#include <thread>

namespace {

using namespace localclient;

// The parameter is an index into `cases`, not a case itself. The test body and caseName both look
// the case up by it, so the array and the instantiation further down stay in step.
class LocalClientFaults : public testing_support::OnPrivateNetwork,
                          public testing::WithParamInterface<std::size_t> {};
using testing_support::Client;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::logTail;
using testing_support::patterned;
using testing_support::sendToSelf;
using testing_support::withTestAddress;
using namespace std::chrono_literals;

// One entry is one run of both programs. The first of `faults` is the one whose trace line and
// event are checked, so in a composition the order decides what is verified.
struct FaultCase {
    std::vector<std::string> faults; // of endpoint 1
    std::string panic;               // the report's first line, after "panic: "; empty: survives
    std::vector<std::string> more;   // further options of localclient
    std::string traced;              // what the first fault's trace line says, besides its name
};

// The system's text for a reset read, after binarysend's own "read tcp LOCAL->REMOTE: ".
constexpr const char* resetSuffix = "->127.0.0.1:1977: connection reset by peer";
// The '*' is no pattern: nothing matches against it. A case that holds this text is recognised by
// equality, and its report is then checked by its beginning and its end, since the local port
// between them is not known beforehand.
constexpr const char* resetPanic = "read tcp 127.0.0.1:*";

// The traced sizes follow from the 97-byte self-address answer, which makes a 99-byte frame with
// its 2-byte header. For example, fragment:1 gives 97 frames of 3 bytes, 291 in all; fragment:7
// gives 14 frames, 97 + 14 * 2 = 125 bytes; masking adds a 4-byte key, 103; the long control frame
// puts 4 + 126 bytes before the 99, 229; the oversized length takes a 10-byte header, 107. A close
// frame is 2 bytes of header, 2 of code and the reason, so 1001 with "going" is 9.
const FaultCase cases[] = {
    // Survived: fragments reassembled, pings answered, a text frame taken as binary, a late
    // answer to the opening.
    {{"fragment:1"}, "", {}, "97 frames, 291 bytes"},
    {{"fragment:7", "ping:20:125"}, "", {"--delay", "150"}, "14 frames, 125 bytes"},
    {{"ping:20:4"}, "", {"--delay", "150"}, "pong after"},
    {{"frame:text"}, "", {}, "1 frame, 99 bytes"},
    {{"opening:delay:300"}, "", {}, "the answer waits 300 ms"},
    // Framing violations, each on the first message or on a later one.
    {{"frame:rsv1"}, "websocket: unexpected reserved bits 0x40", {}, "1 frame, 99 bytes"},
    {{"frame:rsv2@2"}, "websocket: unexpected reserved bits 0x20", {}, "1 frame"},
    {{"frame:rsv3"}, "websocket: unexpected reserved bits 0x10", {}, "1 frame"},
    {{"frame:masked"}, "websocket: incorrect mask flag", {}, "1 frame, 103 bytes"},
    {{"frame:unknown-opcode:3"}, "websocket: unknown opcode 3", {}, "1 frame"},
    {{"frame:unknown-opcode:11@3"}, "websocket: unknown opcode 11", {}, "1 frame"},
    {{"frame:orphan-continuation"},
     "websocket: continuation after final message frame",
     {},
     "1 frame"},
    {{"frame:long-control"}, "websocket: control frame length > 125", {}, "2 frames, 229 bytes"},
    {{"frame:fragmented-control@2"}, "websocket: control frame not final", {}, "2 frames"},
    {{"frame:oversized-length"}, "websocket: read limit exceeded", {}, "1 frame, 107 bytes"},
    {{"frame:rsv1", "fragment:10"}, "websocket: unexpected reserved bits 0x40", {}, "10 frames"},
    // Close frames of any code.
    {{"close:1000"}, "websocket: close 1000 (normal)", {}, "1 frame, 4 bytes"},
    {{"close:1001:going@2"}, "websocket: close 1001 (going away): going", {}, "1 frame, 9 bytes"},
    {{"close:4000:bye"}, "websocket: close 4000: bye", {}, "1 frame"},
    {{"close:1005"}, "websocket: invalid close code", {}, "1 frame"},
    {{"close:999@3"}, "websocket: invalid close code", {}, "1 frame"},
    // A message cut short: stalled until --write-timeout ends the connection, or reset.
    {{"stall:10"},
     "websocket: close 1006 (abnormal closure): unexpected EOF",
     {"--write-timeout", "1"},
     "1 frame, 10 bytes; then nothing more"},
    {{"stall:0@2", "ping:20"},
     "websocket: close 1006 (abnormal closure): unexpected EOF",
     {"--write-timeout", "1"},
     "0 frames, 0 bytes"},
    {{"reset:0"}, resetPanic, {}, "0 frames, 0 bytes; then the connection is reset"},
    {{"reset:50@2"}, resetPanic, {}, "1 frame, 50 bytes"},
    // Malformed responses, where binarysend decodes a self-address response and where it
    // decodes a received message.
    {{"response:tag:1"}, "Received invalid response", {}, "97 bytes"},
    {{"response:tag:0@2"}, "Received invalid response!", {}, "bytes"},
    {{"response:short-address"}, "Received invalid response", {}, "96 bytes"},
    {{"response:long-address"}, "Received invalid response", {}, "98 bytes"},
    {{"response:length-past-end@2"}, "invalid msg len", {}, "bytes"},
    {{"response:length-past-end@3"}, "invalid msg len", {}, "bytes"},
    {{"response:error"}, "Received invalid response", {}, "6 bytes"},
    {{"response:error:no route@2"}, "Received invalid response!", {}, "9 bytes"},
    {{"response:tag:2@2", "fragment:5"}, "Received invalid response!", {}, "bytes"},
    // Every delivery twice: the file comes again where the reply is due.
    {{"duplicate"}, "did not expect a replySURB!", {}, "the delivery is written twice"},
    // Spoilt openings.
    {{"opening:status:500"}, "websocket: bad handshake", {}, "answered 500"},
    {{"opening:status:200", "opening:delay:100"}, "websocket: bad handshake", {}, "answered 200"},
    {{"opening:bad-accept"}, "websocket: bad handshake", {}, "Sec-WebSocket-Accept"},
    {{"opening:no-upgrade"}, "websocket: bad handshake", {}, "no Upgrade header"},
    {{"opening:extension:x-test"}, "websocket: bad handshake", {}, "x-test"},
    {{"opening:extension:permessage-deflate"}, "websocket: bad handshake", {}, "permessage"},
    {{"opening:subprotocol:chat"}, "websocket: bad handshake", {}, "chat"},
};

// Without a newline, find gives npos and substr returns the whole text, so a report of one
// unfinished line still compares.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Serves both as the scope message of a failure and, through caseName, as part of the test's name.
std::string name(const FaultCase& c) {
    std::string joined;
    for (const auto& fault : c.faults)
        joined += (joined.empty() ? "" : " ") + fault;
    return joined;
}

// Order matters here: the file to send is written first, localclient is started with the faults,
// binarysend runs to its end, and only then are the log and, after localclient has stopped, the
// events file read.
TEST_P(LocalClientFaults, BinarysendMeetsTheFaultAsItsContractSays) {
    const std::string contents = "a file that goes round through the faults\n";
    {
        const FaultCase& c = cases[GetParam()];
        SCOPED_TRACE(name(c));
        testing_support::TemporaryDirectory directory;
        testing_support::writeBytes(directory.path() / "dummy_file", contents);
        const auto events = directory.path() / "events.jsonl";
        LocalClientLaunch launch;
        // --trace is needed for the "] fault ..." line looked for below, and --events for the file
        // that is checked against the schema at the end.
        launch.arguments = {"--port", "1977", "--trace", "--events", events.string()};
        // The faults are passed in the order of the case, all of them to endpoint 1, the endpoint
        // that the event checked below names.
        for (const auto& fault : c.faults)
            launch.arguments.insert(launch.arguments.end(), {"--fault", "1:" + fault});
        launch.arguments.insert(launch.arguments.end(), c.more.begin(), c.more.end());
        LocalClientProcess localClient(LOCALCLIENT_PATH, launch);

        testing_support::ProcessOptions options;
        options.workingDirectory = directory.path();
        // The working directory is the temporary one, so dummy_file is found there and
        // received_file_withreply lands beside it, apart from other cases' files.
        const auto result = testing_support::runProcess(BINARYSEND_PATH, {}, options);
        if (c.panic.empty()) {
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(result.out, testing_support::completeConsole());
            EXPECT_TRUE(testing_support::readBytes(directory.path() / "received_file_withreply") ==
                        contents);
        } else {
            // A panic ends the program with status 2. Standard error goes into the failure
            // message, since only its first line is compared.
            EXPECT_EQ(result.exitStatus, 2) << result.err;
            const std::string report = firstLine(result.err);
            if (c.panic == resetPanic) {
                // rfind with position 0 can match only at the very start, so this is a test for a
                // prefix; together with the suffix check it leaves just the port open.
                EXPECT_EQ(report.rfind("panic: read tcp 127.0.0.1:", 0), 0U) << report;
                EXPECT_TRUE(report.ends_with(resetSuffix)) << report;
            } else {
                EXPECT_EQ(report, "panic: " + c.panic);
            }
        }

        // The fault's trace line, written before its bytes, and its event.
        const std::string line = "] fault " + c.faults.front();
        // The log is waited for, not read once: localclient is another process, and its line may
        // reach the log after binarysend has already ended.
        EXPECT_TRUE(
            localClient.waitForLog(line, testing_support::scaled(std::chrono::milliseconds(5000))))
            << localClient.log();
        // The log may hold several lines of the same fault, as a ping fault's repeated frames can
        // give; the first one is the one described by `traced`.
        const auto traced = testing_support::linesContaining(localClient.log(), line);
        // An assertion that stops the test, because front() on an empty list on the next line
        // would be undefined.
        ASSERT_FALSE(traced.empty());
        EXPECT_NE(traced.front().find(c.traced), std::string::npos) << traced.front();
        // localclient is stopped before its events file is read, so that what it still had to
        // write is there. The status 0 also shows that the fault spoilt the connection and not the
        // server.
        EXPECT_EQ(localClient.stop(), 0) << localClient.log();
        // A file that cannot be read becomes an empty text, and the search below then fails with a
        // message instead of an exception.
        const std::string written = testing_support::readBytes(events).value_or("");
        // The fault's name is put into the expected JSON without escaping. That holds as long as
        // no first fault in `cases` contains a quote or a backslash.
        EXPECT_NE(written.find("\"event\":\"fault\",\"conn\":1,\"endpoint\":1,\"fault\":\"" +
                               c.faults.front() + "\""),
                  std::string::npos)
            << written;
        // The schema is checked by an outside script, so this test does not repeat the event
        // format; with --expect the script is also told which event has to occur.
        const auto check =
            testing_support::runProcess("/usr/bin/python3", {CHECK_EVENTS, events.string(),
                                                             EVENTS_SCHEMA, "--expect", "fault"});
        EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    }
}

// The first byte is kept undivided, so the tests can compare FIN, reserved bits and opcode at
// once: 0x82 is a final binary frame, 0x8a a pong, 0x89 a ping.
struct ServerFrame {
    unsigned first; // FIN, RSV and opcode
    std::string payload;
};

// The server's frames at the start of `bytes` (unmasked, lengths under 126 only); nothing of a
// frame not whole yet.
std::vector<ServerFrame> framesOf(std::string_view bytes) {
    std::vector<ServerFrame> frames;
    std::size_t at = 0;
    // Two bytes are the smallest frame, a header with no payload; with fewer left, the rest is a
    // header still on its way.
    while (at + 2 <= bytes.size()) {
        // The cast matters: as a plain char, which may be signed, a byte above 0x7f could turn
        // negative and pass the check for 126.
        const auto length = static_cast<unsigned char>(bytes[at + 1]);
        // 126 and 127 announce a longer length field, and values from 128 carry the mask bit. None
        // of these is parsed, so parsing ends there and the frames before it are returned.
        if (length >= 126 || at + 2 + length > bytes.size()) break;
        frames.push_back(
            {static_cast<unsigned char>(bytes[at]), std::string(bytes.substr(at + 2, length))});
        // Moves over the 2 header bytes and the payload: a frame "\x8a\x03abc" at 0 puts the next
        // one at 5.
        at += 2 + length;
    }
    return frames;
}

// The data message the frames carry, once its final frame is in.
std::optional<std::string> dataMessage(const std::vector<ServerFrame>& frames) {
    // Only the first data message is put together. Frames 0x02 "a", 0x8a "x", 0x80 "b" give "ab":
    // the pong between the fragments is left out and the FIN bit of the last one ends the message.
    std::string message;
    for (const auto& frame : frames) {
        // Control opcodes are 8 to 15, so bit 0x08 tells them from data and continuation frames.
        // They have to be skipped before the FIN test, as a control frame has FIN set too and
        // would end the message early.
        if ((frame.first & 0x08) != 0) continue; // a control frame
        message += frame.payload;
        if ((frame.first & 0x80) != 0) return message;
    }
    // Reached when no final data frame has come yet; the caller's read predicate takes this as
    // "read on".
    return std::nullopt;
}

// The library answers the client's pings while a message goes out as frames of localclient's
// own, between whole frames only; localclient's own pings that get no pong are said, and the
// connection goes on.
TEST(LocalClientFaultFrames, PongsGoBetweenOwnFramesAndAMissingPongIsSaid) {
    LocalClientLaunch launch;
    // One byte a fragment makes the answer as many frames as it can be, 97, which leaves many gaps
    // where a pong may go. The second fault has the server send 3-byte pings of its own every 20
    // ms.
    launch.arguments = {"--trace", "--fault", "1:fragment:1", "--fault", "1:ping:20:3"};
    LocalClientProcess localClient(LOCALCLIENT_PATH, launch);
    testing_support::RawConnection raw(localClient.port());
    ASSERT_TRUE(raw.open(localClient.port()));
    std::string requests;
    // 40 pings before the request and 40 after it, sent in one piece, so that pings are at hand
    // for the server around the time it writes the fragments.
    for (int i = 0; i < 40; ++i)
        requests += testing_support::clientFrame(0x9, "abc");
    // Opcode 2 is a binary frame; the single byte 2 in it asks for the self-address, whose answer
    // starts with the same tag.
    requests += testing_support::clientFrame(0x2, std::string(1, '\x02'));
    for (int i = 0; i < 40; ++i)
        requests += testing_support::clientFrame(0x9, "abc");
    ASSERT_TRUE(raw.send(requests));

    // The predicate parses the bytes from the start each time it is asked, so it needs no state
    // between reads. Both conditions are needed: the last pongs may come after the message's final
    // frame, or before it.
    const auto enough = [](std::string_view bytes) {
        const auto frames = framesOf(bytes);
        std::size_t pongs = 0;
        for (const auto& frame : frames)
            pongs += frame.first == 0x8a;
        // Exactly 80, one pong for each of the client's pings. The server's own pings are 0x89 and
        // are not counted.
        return dataMessage(frames).has_value() && pongs == 80;
    };
    const std::string got =
        raw.readUntil(enough, testing_support::scaled(std::chrono::milliseconds(10'000)));
    // readUntil can also return because its time ran out, so the predicate is asked again. It also
    // guarantees that `message` below holds a value.
    ASSERT_TRUE(enough(got)) << got.size() << " bytes";
    const auto frames = framesOf(got);
    const auto message = dataMessage(frames);
    EXPECT_EQ(message->size(), 97U);
    EXPECT_EQ(message->front(), '\x02');
    std::size_t dataFrames = 0;
    for (const auto& frame : frames) {
        if (frame.first == 0x8a) {
            EXPECT_EQ(frame.payload, "abc");
        } else if (frame.first == 0x89) {
            EXPECT_EQ(frame.payload, "ppp");
        } else {
            EXPECT_EQ(frame.payload.size(), 1U);
            // The first of the 97 frames is binary without FIN, the next 95 are continuations
            // without FIN, and the one at index 96 is the final continuation. The counter moves on
            // data frames only, so control frames in between do not shift the sequence.
            EXPECT_EQ(frame.first, dataFrames == 0 ? 0x02U : dataFrames == 96 ? 0x80U : 0x00U);
            ++dataFrames;
        }
    }
    EXPECT_EQ(dataFrames, 97U);
    // The client never answers the pings.
    EXPECT_TRUE(localClient.waitForLog("fault ping:20:3: 1 frame, 5 bytes; no pong before the next "
                                       "ping was due",
                                       testing_support::scaled(std::chrono::milliseconds(5000))))
        << localClient.log();
    raw.close();
    EXPECT_EQ(localClient.stop(), 0) << localClient.log();
}

// A program that embeds localclient sets and clears faults while it runs: a connection's from
// its next message on, an endpoint's for the connections that open on it afterwards.
TEST(LocalClientFaultFrames, AreSetAndClearedAtRunTime) {
    // One thread runs this context, so whatever is posted to it runs one step at a time alongside
    // the server's own work, without locks.
    boost::asio::io_context ioc{1};
    std::ostringstream log;
    localclient::Options options;
    // Port 0 lets the system choose a free port, read back from the server's endpoint below;
    // nothing here depends on port 1977.
    options.port = 0;
    localclient::Server server(ioc, options, log);
    std::thread thread([&] { ioc.run(); });
    // Runs a step on the server's thread and waits for its result. The references captured by the
    // posted handler stay valid because get() returns only after the step has run. It must not be
    // called from the server's thread, nor after the context has stopped running: the wait would
    // never end.
    const auto onServer = [&](auto&& step) {
        std::promise<bool> done;
        boost::asio::post(ioc, [&] { done.set_value(step()); });
        return done.get_future().get();
    };
    // Builds a set the way the command line does, from the faults' names. A name that does not
    // parse makes std::get throw, and a refused combination fails the expectation.
    const auto faults = [](std::initializer_list<const char*> givenFaults) {
        localclient::FaultSet set;
        for (const char* given : givenFaults) {
            auto parsed = localclient::parseFault(given);
            EXPECT_FALSE(set.add(std::get<localclient::Fault>(parsed)));
        }
        return set;
    };
    const auto port = server.endpoint().port();
    const std::string request(1, '\x02');
    auto client = testing_support::Client::open(port);
    // The tag of the answer, or -1 when the answer does not have the 97 bytes of a self-address
    // response, so that a wrong length is not taken for a tag.
    const auto tagOfAnswer = [&] {
        client.send(request);
        const auto answer = client.receive();
        return answer.size() == 97 ? static_cast<int>(answer.data()[0]) : -1;
    };
    EXPECT_EQ(tagOfAnswer(), 2);
    // The first connection opened has number 1. It has already had one answer, yet @2 is counted
    // from the moment the faults are set: the next three answers have tags 2, 7 and 2. fragment:9
    // stays on throughout and is not seen, since the client puts the fragments together.
    EXPECT_TRUE(onServer([&] {
        return server.network().setConnectionFaults(1, faults({"response:tag:7@2", "fragment:9"}));
    }));
    EXPECT_EQ(tagOfAnswer(), 2) << "the first message after they were set is not the one named";
    EXPECT_EQ(tagOfAnswer(), 7);
    EXPECT_EQ(tagOfAnswer(), 2);
    // An empty set takes the connection's faults away, the fragmenting included.
    EXPECT_TRUE(onServer([&] { return server.network().setConnectionFaults(1, {}); }));
    EXPECT_EQ(tagOfAnswer(), 2);
    // No connection has number 99, and the call says so with false instead of failing.
    EXPECT_FALSE(onServer([&] { return server.network().setConnectionFaults(99, {}); }));

    // Endpoints count from 0 here, while the 1 of "--fault 1:..." names the same first endpoint.
    // The step returns true only because onServer carries a bool.
    onServer([&] {
        server.network().setEndpointFaults(0, faults({"opening:status:503"}));
        return true;
    });
    // The new connection meets status 503 in place of 101, and the client reports a failed opening
    // by throwing.
    EXPECT_THROW(testing_support::Client::open(port), std::exception);
    EXPECT_EQ(tagOfAnswer(), 2) << "a connection open before is not touched";
    onServer([&] {
        server.network().setEndpointFaults(0, {});
        return true;
    });
    // Opened after the endpoint's faults were cleared, so both its opening and its answer are
    // ordinary again.
    auto another = testing_support::Client::open(port);
    another.send(request);
    EXPECT_EQ(another.receive().size(), 97U);

    // stop() too runs on the server's thread. The join afterwards returns once run() has no work
    // left, and it has to come before `server`, `log` and `ioc` go out of scope.
    onServer([&] {
        server.stop();
        return true;
    });
    thread.join();
}

// An opening request with `extra` header lines (each ending in "\r\n").
std::string openingWith(std::uint16_t port, const std::string& extra) {
    // The Host value carries the port actually used, and the key is a fresh one, so the request is
    // an ordinary opening but for the lines added to it.
    std::string request = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                         platform::makeHandshakeKey());
    // The request ends with "\r\n\r\n". Inserting two bytes before the end puts the lines after
    // the last header and before the blank line; with an empty `extra` the request is unchanged.
    return request.insert(request.size() - 2, extra);
}

// What the server sends up to the end of its answer's head, or until it closes.
std::string answerHead(testing_support::RawConnection& raw) {
    // Waits for the blank line that ends an HTTP head. After a 101 the connection stays open, so
    // reading until it closes would only run into the time limit.
    return raw.readUntil(
        [](std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; },
        testing_support::scaled(std::chrono::milliseconds(10'000)));
}

// A status HTTP gives no body is sent without one and without Content-Length; the others
// carry the reason.
TEST(LocalClientFaultOpenings, StatusesAreAnsweredAsHttpAllows) {
    struct Case {
        int status;
        std::string answer; // whole, or its start when `body`
        bool body;
    };
    // The informational statuses have no Connection header, the others do. 103 gets the reason
    // "Fault", and the 38 bytes of the 404's Content-Length are its line of text with the newline.
    const Case cases[] = {
        {100, "HTTP/1.1 100 Continue\r\nServer: localclient\r\n\r\n", false},
        {103, "HTTP/1.1 103 Fault\r\nServer: localclient\r\n\r\n", false},
        {204, "HTTP/1.1 204 No Content\r\nServer: localclient\r\nConnection: close\r\n\r\n", false},
        {304, "HTTP/1.1 304 Not Modified\r\nServer: localclient\r\nConnection: close\r\n\r\n", false},
        {404, "HTTP/1.1 404 Not Found\r\nServer: localclient\r\nContent-Type: text/plain\r\n"
              "Content-Length: 38\r\nConnection: close\r\n\r\nlocalclient: fault opening:status:404\n",
         true},
    };
    // The fault is fixed when localclient starts, so every status needs a process of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LocalClientLaunch launch;
        launch.arguments = {"--fault", "1:opening:status:" + std::to_string(c.status)};
        LocalClientProcess localClient(LOCALCLIENT_PATH, launch);
        testing_support::RawConnection raw(localClient.port());
        ASSERT_TRUE(raw.send(openingWith(localClient.port(), "")));
        // Reading until the server closes shows two things at once: that it does close after such
        // an answer, and that nothing follows the expected bytes.
        const auto answer =
            raw.readUntilClosed(testing_support::scaled(std::chrono::milliseconds(10'000)));
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(localClient.waitForLog(
            "answered " + std::to_string(c.status),
            testing_support::scaled(std::chrono::milliseconds(5000))))
            << localClient.log();
        EXPECT_EQ(localClient.stop(), 0) << localClient.log();
    }
}

// An extension the fault names is answered only to a client that did not offer it (one that
// did would take it as agreed on); to one that did, the trace line and the event say so.
TEST(LocalClientFaultOpenings, AnExtensionTheClientOfferedIsNotAnswered) {
    testing_support::TemporaryDirectory directory;
    const auto events = directory.path() / "events.jsonl";
    LocalClientLaunch launch;
    // One fault names two extensions, the second with a parameter, so that the cases can have
    // none, one or both of them offered by the client.
    launch.arguments = {"--trace", "--events", events.string(), "--fault",
                        "1:opening:extension:permessage-deflate, x-other; a=1"};
    LocalClientProcess localClient(LOCALCLIENT_PATH, launch);
    struct Case {
        std::string offer;    // header lines
        std::string answered; // the Sec-WebSocket-Extensions line, or empty for none
        std::string said;     // in the trace line
    };
    // With no offer both extensions are answered. The second case offers one of them in other
    // letter case and with a parameter: it is recognised by its name alone and x-other remains.
    // The third spreads the offer over two header lines, one of them a list: both are recognised,
    // so nothing remains and there is no extensions line.
    const Case cases[] = {
        {"", "Sec-WebSocket-Extensions: permessage-deflate, x-other; a=1\r\n",
         "fault opening:extension:permessage-deflate, x-other; a=1: Sec-WebSocket-Extensions: "
         "permessage-deflate, x-other; a=1\n"},
        {"Sec-WebSocket-Extensions: Permessage-Deflate; client_max_window_bits\r\n",
         "Sec-WebSocket-Extensions: x-other; a=1\r\n",
         "x-other; a=1; the client offered permessage-deflate: not answered with it\n"},
        {"Sec-WebSocket-Extensions: x-mine\r\nSec-WebSocket-Extensions: x-other, "
         "permessage-deflate\r\n",
         "", ": the client offered permessage-deflate, x-other: not answered with it\n"},
    };
    // All cases use the same server. The fault belongs to the endpoint, so each new connection
    // meets it again, and only the client's offer differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offer);
        testing_support::RawConnection raw(localClient.port());
        ASSERT_TRUE(raw.send(openingWith(localClient.port(), c.offer)));
        const auto head = answerHead(raw);
        // Even with the fault the opening succeeds; what is spoilt is the extensions line, not the
        // status.
        EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0U) << head;
        const auto at = head.find("Sec-WebSocket-Extensions:");
        if (c.answered.empty()) {
            EXPECT_EQ(at, std::string::npos) << head;
        } else {
            // If the line is missing altogether, `at` is npos and substr throws, which the test
            // framework reports as a failure of this test.
            EXPECT_EQ(head.substr(at, c.answered.size()), c.answered) << head;
        }
        // The log keeps the lines of the earlier connections, so the three expected texts differ
        // from each other. The newline at their ends shows that nothing is said after them.
        EXPECT_TRUE(localClient.waitForLog(
            c.said, testing_support::scaled(std::chrono::milliseconds(5000))))
            << localClient.log();
    }
    EXPECT_EQ(localClient.stop(), 0) << localClient.log();
    const std::string written = testing_support::readBytes(events).value_or("");
    // Looks for the event of the second connection. The closing brace is part of the text, so
    // "skipped" has to be the event's last member and name only the extension that was offered.
    EXPECT_NE(written.find(R"("fault":"opening:extension:permessage-deflate, x-other; a=1","skipped":"the client offered permessage-deflate: not answered with it"})"),
              std::string::npos)
        << written;
    const auto check = testing_support::runProcess(
        "/usr/bin/python3", {CHECK_EVENTS, events.string(), EVENTS_SCHEMA, "--expect", "fault"});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

// A stall at or past the end of its message lets the whole message go and holds back what
// follows; the end names what waited, not a message cut.
TEST(LocalClientFaultOpenings, AStallPastTheMessageHoldsBackWhatFollows) {
    // 99 is just the size of the answer's one frame, 2 bytes of header and 97 of payload, so the
    // stall comes exactly at the message's end. The 1-second timeout then ends the connection.
    LocalClientLaunch launch;
    launch.arguments = {"--trace", "--write-timeout", "1", "--fault", "1:stall:99"};
    LocalClientProcess localClient(LOCALCLIENT_PATH, launch);
    testing_support::RawConnection raw(localClient.port());
    ASSERT_TRUE(raw.open(localClient.port()));
    const std::string request = testing_support::clientFrame(0x2, std::string(1, '\x02'));
    // Both requests go in one send, so that a second answer is due behind the stalled first one;
    // it is the "1 message waited" expected below.
    ASSERT_TRUE(raw.send(request + request));
    // The server closes the connection, after the write timeout. The limit here is much longer
    // than that second, so reaching it means the connection was left open.
    const auto got =
        raw.readUntilClosed(testing_support::scaled(std::chrono::milliseconds(20'000)));
    ASSERT_EQ(got.size(), 99U) << "the first answer whole, nothing after it";
    // 0x82 is a final binary frame, 0x61 its length, 97, and 0x02 the tag of a self-address
    // answer.
    EXPECT_EQ(got.substr(0, 3), std::string("\x82\x61\x02"));
    EXPECT_TRUE(localClient.waitForLog(
        "] fault stall:99: 1 frame, 99 bytes; the whole message (99 bytes), then nothing more: "
        "what follows waits\n",
        testing_support::scaled(std::chrono::milliseconds(5000))))
        << localClient.log();
    EXPECT_TRUE(localClient.waitForLog(
        "closed: writes made no progress for 1 s (--write-timeout): fault stall:99 stopped the "
        "writes after a whole message (1 message waited)",
        testing_support::scaled(std::chrono::milliseconds(5000))))
        << localClient.log();
    // The wording for a message cut in the middle must not appear, since the first answer went out
    // whole.
    EXPECT_EQ(localClient.log().find("stopped a message"), std::string::npos);

    // A client that closes while the writes are stopped ends its connection, nothing more.
    testing_support::RawConnection closing(localClient.port());
    // The second connection meets the same stall, but here the client ends it before the write
    // timeout need do so.
    ASSERT_TRUE(closing.open(localClient.port()));
    ASSERT_TRUE(closing.send(request));
    // The whole answer is awaited before the close frame is sent, so that the close arrives when
    // the stall has already taken effect.
    const auto whole = closing.readUntil(
        [](std::string_view bytes) { return bytes.size() >= 99; },
        testing_support::scaled(std::chrono::milliseconds(10'000)));
    EXPECT_EQ(whole.size(), 99U);
    // Opcode 8 with the bytes 03 e8 is a close frame of code 1000, the normal one.
    ASSERT_TRUE(closing.send(testing_support::clientFrame(0x8, "\x03\xe8")));
    // "[conn 2]" keeps this apart from the first connection's closing line, which is already in
    // the log.
    EXPECT_TRUE(localClient.waitForLog(
        "[conn 2] closed: ", testing_support::scaled(std::chrono::milliseconds(10'000))))
        << localClient.log();
    EXPECT_EQ(localClient.stop(), 0) << localClient.log();
}

// A text fault's frames on the wire carry its payload, made once of the message (or of a
// response fault's copy of it): the self-address answer, which is not UTF-8, with its bytes
// that break it written as '?' across fragments; an error answer, which is, with a 0xff byte
// after it; and the trace line says what was made of it.
TEST(LocalClientFaultFrames, TextFramesCarryThePayloadTheirNameSays) {
    // The expected answer for the fixed address that withTestAddress gives the server below, so
    // the bytes on the wire can be worked out beforehand.
    const std::string answer = testing_support::selfAddressResponse();
    struct Case {
        std::vector<std::string> faults; // of endpoint 1, the text fault first
        std::string message;             // as the response fault makes it
        FrameViolation violation;
        std::optional<std::uint64_t> fragment;
        std::string note;
    };
    // The number of bytes replaced is taken from textPayload itself, so the expected notes stay
    // right if the test address changes.
    const std::size_t broken = textPayload(answer, FrameViolation::textUtf8).changed;
    // `message` is the text after the response fault and before the text fault: tag 0 replaces the
    // first byte, and the error answer is a zero byte and "ok". Its length 3 is given because the
    // text would otherwise end at the zero byte.
    const Case cases[] = {
        {{"frame:text-utf8", "fragment:40"}, answer, FrameViolation::textUtf8, 40,
         std::to_string(broken) + " bytes of the message that break UTF-8 written as '?'"},
        {{"frame:text-utf8", "response:tag:0"}, '\0' + answer.substr(1), FrameViolation::textUtf8,
         std::nullopt,
         std::to_string(broken) + " bytes of the message that break UTF-8 written as '?'"},
        {{"frame:text-invalid-utf8", "response:error:ok"}, std::string("\0ok", 3),
         FrameViolation::textInvalidUtf8, std::nullopt,
         "the message is valid UTF-8: a 0xff byte after it"},
        {{"frame:text-invalid-utf8", "fragment:7"}, answer, FrameViolation::textInvalidUtf8, 7,
         "the message is not valid UTF-8 as it is"},
    };
    // Makes sure that the address does contain bytes that break UTF-8, and more than one of them,
    // as the expected note says "bytes".
    ASSERT_GT(broken, 1U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults.front() + " " + c.faults.back());
        LocalClientLaunch launch;
        launch.arguments = withTestAddress({"--trace"});
        for (const auto& fault : c.faults)
            launch.arguments.insert(launch.arguments.end(), {"--fault", "1:" + fault});
        LocalClientProcess localClient(LOCALCLIENT_PATH, launch);
        testing_support::RawConnection raw(localClient.port());
        ASSERT_TRUE(raw.open(localClient.port()));
        // The expected wire comes from messageFrames, whose own bytes are checked against literals
        // further down. What is tested here is that the server writes the same bytes to its
        // connection.
        const fault::BadFrame bad{c.violation, 0};
        const auto frames = messageFrames(c.message, c.fragment, &bad);
        const std::string wire = std::accumulate(frames.begin(), frames.end(), std::string());
        ASSERT_TRUE(raw.send(testing_support::clientFrame(0x2, std::string(1, '\x02'))));
        // Reads until as many bytes as expected are there. The comparison that follows is exact,
        // so bytes in excess or missing at the time limit fail it.
        const auto got = raw.readUntil(
            [&](std::string_view bytes) { return bytes.size() >= wire.size(); },
            testing_support::scaled(std::chrono::milliseconds(10'000)));
        EXPECT_EQ(got, wire);
        EXPECT_TRUE(localClient.waitForLog(
            "] fault " + c.faults.front() + ": " + std::to_string(frames.size()) +
                (frames.size() == 1 ? " frame, " : " frames, ") + std::to_string(wire.size()) +
                " bytes; " + c.note + "\n",
            testing_support::scaled(std::chrono::milliseconds(5000))))
            << localClient.log();
        EXPECT_EQ(localClient.stop(), 0) << localClient.log();
    }
}

// A fault's frames are made as they are written, from the message where it lies: a message
// sent to itself under a fault costs the server its one copy and a small constant, whatever
// the fragment size, pings between its frames included. At --max-memory 64M with a cap of 16
// connections, the message comes back whole and the server's peak resident size stays within
// 1.2 times the message plus 16 MiB.
struct FaultMemoryCase {
    // A case stands for one server process: it is started with these faults on its first endpoint
    // and gets one message of `message` bytes.
    std::vector<std::string> faults; // of endpoint 1
    std::size_t message;
};

// Unlike the cases with binarysend, these connect to the port the server reports, so the fixture
// needs no network namespace.
class LocalClientFaultMemory : public ::testing::TestWithParam<FaultMemoryCase> {};

TEST_P(LocalClientFaultMemory, AFaultsFramesCostLittleMoreThanTheirMessage) {
    const FaultMemoryCase& c = GetParam();
    LocalClientLaunch launch;
    launch.arguments = withTestAddress({"--max-memory", "64M", "--max-connections", "16"});
    for (const auto& fault : c.faults)
        launch.arguments.insert(launch.arguments.end(), {"--fault", "1:" + fault});
    LocalClientProcess server(LOCALCLIENT_PATH, launch);
    Client client = Client::open(server.port());
    const std::string message = patterned(c.message);
    sendToSelf(client, message, false, 30s);
    // The longer limit leaves time for the small fragments: at fragment:1 each byte travels as a
    // frame of 3 bytes, so a 32 MiB message is over 96 MiB on the wire.
    const platform::Buffer back = client.receive(90s);
    EXPECT_TRUE(protocol::parseReceived(back.view()).message == message) << "changed on the way";
    // VmHWM is the kernel's record of the peak resident size. It is read while the server still
    // runs, since a process that has ended has no such status.
    const long hwmKb = server.statusKb("VmHWM");
    // In kB: for 32 MiB, 32768 * 12 / 10 = 39321, and 16384 more make 55705. Multiplying before
    // dividing keeps the fifth on top of the message from being lost to integer division.
    const long boundKb = static_cast<long>(c.message / 1024 * 12 / 10 + 16 * 1024);
    std::printf("a %zu MiB message under faults", c.message >> 20);
    for (const auto& fault : c.faults)
        std::printf(" %s", fault.c_str());
    std::printf(": VmHWM %ld kB (bound %ld kB)\n", hwmKb, boundKb);
    // The address sanitizer adds shadow memory, red zones and freed blocks held back, so the peak
    // would measure the sanitizer too. The round trip above is still checked under it.
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LE(hwmKb, boundKb) << "kB at the peak";
    }
    EXPECT_EQ(server.stop(), 0) << logTail(server.log());
}

// The first case is the hardest on memory: over 32 million frames, for which even a few bytes kept
// per frame would pass the bound.
INSTANTIATE_TEST_SUITE_P(
    Faults, LocalClientFaultMemory,
    ::testing::Values(FaultMemoryCase{{"fragment:1"}, std::size_t{32} << 20},
                      FaultMemoryCase{{"fragment:1", "ping:1000"}, std::size_t{16} << 20},
                      FaultMemoryCase{{"frame:text"}, std::size_t{16} << 20},
                      FaultMemoryCase{{"fragment:4096"}, std::size_t{16} << 20}),
    [](const ::testing::TestParamInfo<FaultMemoryCase>& info) {
        // Test names may hold only letters, digits and underscores. fragment:1 with 32 MiB becomes
        // "fragment_1_32MiB"; the size at the end would tell apart cases that share their faults.
        std::string name;
        for (const auto& fault : info.param.faults)
            for (const char ch : fault + "_")
                name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name + std::to_string(info.param.message >> 20) + "MiB";
    });

// Each case's name: its faults, with what is not a letter or digit as '_'.
std::string caseName(const testing::TestParamInfo<std::size_t>& info) {
    // The index in front keeps the names unique even if two cases have the same faults. The second
    // case, for example, becomes "1_fragment_7_ping_20_125".
    std::string text = std::to_string(info.param) + "_" + name(cases[info.param]);
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // By now the text has only letters, digits and underscores. The cast in the loop is needed
    // because isalnum is undefined for a negative char.
    return text;
}

// The range ends at the array's size, so a case added to `cases` becomes a test without a change
// here. One inserted in the middle shifts the numbers in the names after it.
INSTANTIATE_TEST_SUITE_P(EachFault, LocalClientFaults,
                         testing::Range(std::size_t{0}, std::size(cases)), caseName);

// Takes ints so that zero bytes and bytes above 0x7f can be listed as numbers, without string
// literals ending at a zero or narrowing errors. The values are meant to be from 0 to 255.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// For names expected to parse. An error is recorded as a failure and a default Fault returned, so
// the calling test goes on to its other cases instead of ending with an exception.
Fault parsed(std::string_view given) {
    auto result = parseFault(given);
    if (auto const* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return std::get_if<Fault>(&result) ? std::get<Fault>(result) : Fault{};
}

TEST(Faults, ParsesEachNameWithItsParameters) {
    struct Case {
        std::string given;
        Fault::Kind kind;
        std::uint64_t ordinal;
    };
    // The cases include the defaults: no "@N" means message 1, a ping without BYTES is empty, an
    // error without text says "fault". In close:4000:a:b only the first colon after the code
    // separates, the other belongs to the reason.
    const Case cases[] = {
        {"fragment:7", fault::Fragment{7}, 1},
        {"ping:50", fault::Ping{50, 0}, 1},
        {"ping:10:125", fault::Ping{10, 125}, 1},
        {"stall:0", fault::Stall{0}, 1},
        {"reset:100@3", fault::Reset{100}, 3},
        {"close:4000:a:b", fault::Close{4000, "a:b"}, 1},
        {"close:0", fault::Close{0, ""}, 1},
        {"close:1000:see you@2", fault::Close{1000, "see you"}, 2},
        {"frame:unknown-opcode:15", fault::BadFrame{FrameViolation::unknownOpcode, 15}, 1},
        {"frame:oversized-length", fault::BadFrame{FrameViolation::oversizedLength, 0}, 1},
        {"response:tag:255", fault::BadResponse{ResponseFault::tag, 255, ""}, 1},
        {"response:error", fault::BadResponse{ResponseFault::error, 0, "fault"}, 1},
        {"response:error:no route", fault::BadResponse{ResponseFault::error, 0, "no route"}, 1},
        {"response:length-past-end", fault::BadResponse{ResponseFault::lengthPastEnd, 0, ""}, 1},
        {"duplicate", fault::Duplicate{}, 1},
        {"opening:status:404", fault::BadOpening{OpeningFault::status, 404, ""}, 1},
        {"opening:delay:0", fault::BadOpening{OpeningFault::delay, 0, ""}, 1},
        {"opening:extension:x; a=1", fault::BadOpening{OpeningFault::extension, 0, "x; a=1"}, 1},
        {"opening:no-upgrade", fault::BadOpening{OpeningFault::noUpgrade, 0, ""}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Fault fault = parsed(c.given);
        // The kind's index is compared first because it prints as a number on failure; the
        // comparison after it covers the parameters as well.
        EXPECT_EQ(fault.kind.index(), c.kind.index());
        EXPECT_TRUE(fault.kind == c.kind);
        EXPECT_EQ(fault.ordinal, c.ordinal);
        // The text is kept as it was given, "@N" included; it is what the trace lines and events
        // name the fault by.
        EXPECT_EQ(fault.given, c.given);
    }
}

TEST(Faults, RefusesWhatIsNoFaultSayingWhy) {
    // Most entries sit just outside a limit. A reason may have 123 bytes because a control frame
    // carries at most 125 and the code takes 2, hence the 124 here. Opcodes 9 and 2 are refused as
    // unknown ones since they are ping and binary. fragment applies to every message, so "@2" on
    // it has no meaning.
    const std::pair<std::string, std::string> cases[] = {
        {"", "unknown fault"},
        {"fragments:7", "unknown fault fragments"},
        {"fragment", "fragment: needs a parameter"},
        {"fragment:0", "N must be a number of bytes from 1"},
        {"fragment:7x", "N must be"},
        {"ping:0", "MS must be from 1 to 86400000"},
        {"ping:10:126", "BYTES must be from 0 to 125"},
        {"stall:-1", "BYTES must be a number of bytes"},
        {"close:65536", "CODE must be from 0 to 65535"},
        {"close:1000:" + std::string(124, 'r'), "REASON may have at most 123 bytes"},
        {"frame:rsv4", "unknown KIND rsv4"},
        {"frame:unknown-opcode:9", "3 to 7 or 11 to 15"},
        {"frame:unknown-opcode:2", "3 to 7 or 11 to 15"},
        {"response:tag:256", "tag:N needs a tag from 0 to 255"},
        {"response:long", "unknown KIND long"},
        {"duplicate:2", "duplicate: takes no parameter"},
        {"opening:status:101", "other than 101"},
        {"opening:status:600", "from 100 to 599"},
        {"opening:subprotocol:", "printable ASCII"},
        {"opening:extension:a\r\nb", "printable ASCII"},
        {"fragment:7@2", "only a fault on one message"},
        {"stall:1@0", "@N must be from 1"},
    };
    for (const auto& [given, why] : cases) {
        SCOPED_TRACE(given);
        auto const result = parseFault(given);
        // An assertion, because the std::get on the next line would throw if the text had been
        // accepted as a fault.
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_NE(std::get<std::string>(result).find(why), std::string::npos)
            << std::get<std::string>(result);
    }
}

TEST(Faults, ComposeWhereTheyCanAndAreRefusedWhereTheyCannot) {
    struct Case {
        std::vector<std::string> givenFaults;
        std::string refusal; // of the last one; empty: all go together
    };
    // Refusals depend on the message named: stall, reset and close go together on messages 1, 2
    // and 3, but close and stall both at @2 do not. Several pairs that exclude each other are
    // given in one order and again, by a like pair, in the other, as the check must not depend on
    // which came first.
    const Case cases[] = {
        {{"fragment:1", "ping:10", "duplicate", "stall:5"}, ""},
        {{"frame:rsv1", "response:tag:3", "reset:4"}, ""},
        {{"stall:5", "reset:4@2", "close:1000@3"}, ""},
        {{"opening:bad-accept", "opening:no-upgrade", "opening:extension:x",
          "opening:subprotocol:y", "opening:delay:5"},
         ""},
        {{"opening:status:500", "opening:delay:5"}, ""},
        {{"fragment:1", "fragment:2"},
         "fragment:2 cannot be set with fragment:1: it is set already"},
        {{"ping:1", "ping:2"}, "it is set already"},
        {{"duplicate", "duplicate"}, "it is set already"},
        {{"stall:5", "reset:4"}, "reset:4 cannot be set with stall:5: a message ends in one way"},
        {{"close:1000@2", "stall:1@2"}, "a message ends in one way"},
        {{"frame:rsv1", "frame:masked"}, "a message carries one fault of a kind"},
        {{"response:tag:1", "response:error"}, "a message carries one fault of a kind"},
        {{"close:1000", "frame:rsv1"}, "a close frame is written instead of the message"},
        {{"response:error", "close:1000"}, "a close frame is written instead of the message"},
        {{"fragment:3", "frame:oversized-length"},
         "an oversized length is that of one whole frame"},
        {{"frame:oversized-length", "fragment:3"},
         "an oversized length is that of one whole frame"},
        {{"opening:delay:1", "opening:delay:2"}, "the opening has one"},
        {{"opening:status:500", "opening:bad-accept"}, "has no 101 to spoil"},
        {{"opening:extension:x", "opening:status:404"}, "has no 101 to spoil"},
    };
    for (const auto& c : cases) {
        FaultSet set;
        std::optional<std::string> last;
        for (const auto& given : c.givenFaults) {
            SCOPED_TRACE(given);
            last = set.add(parsed(given));
            // The last fault is recognised by its address, which works because the loop goes over
            // the vector by reference. Those before it have to be accepted, or the refusal would
            // be that of another pair.
            if (&given != &c.givenFaults.back()) {
                ASSERT_FALSE(last) << *last;
            }
        }
        SCOPED_TRACE(c.givenFaults.back());
        if (c.refusal.empty()) {
            EXPECT_FALSE(last) << *last;
            EXPECT_EQ(set.all().size(), c.givenFaults.size());
        } else {
            ASSERT_TRUE(last);
            EXPECT_NE(last->find(c.refusal), std::string::npos) << *last;
            // A refused fault must leave the set as it was: with two given and the second refused,
            // one remains.
            EXPECT_EQ(set.all().size(), c.givenFaults.size() - 1) << "the refused one was added";
        }
    }
}

TEST(Faults, EachMessageGetsTheFaultsSetForIt) {
    FaultSet set;
    // response:tag:0 has no "@N" and so belongs to message 1; fragment:4 is not tied to one
    // message and does not show in the fields checked below.
    for (auto given : {"stall:5@2", "frame:rsv1@2", "response:tag:0", "close:1000@3", "fragment:4"})
        ASSERT_FALSE(set.add(parsed(given)));
    // Message numbers start at 1. The returned value is tested field by field: those set for the
    // message are present, those of other messages are not.
    auto const first = set.on(1);
    EXPECT_TRUE(first.response && !first.cut && !first.frame && !first.close);
    auto const second = set.on(2);
    EXPECT_TRUE(second.cut && second.frame && !second.response && !second.close);
    EXPECT_TRUE(set.on(3).close);
    // No fault names message 4, so nothing carries over from the messages before it.
    auto const fourth = set.on(4);
    EXPECT_TRUE(!fourth.cut && !fourth.frame && !fourth.response && !fourth.close);
    // The highest "@N" in the set, here that of the close; after this message no single-message
    // fault remains to come.
    EXPECT_EQ(set.lastOrdinal(), 3U);
}

TEST(Faults, TheCommandLineSetsThemPerEndpoint) {
    // Both ways of writing an option are used, the value as the next argument and after "=", and
    // the faults come out of endpoint order.
    auto const options = parseArguments({"--endpoints", "2", "--fault", "2:fragment:7",
                                         "--fault=2:ping:5", "--fault", "1:duplicate"});
    ASSERT_TRUE(std::holds_alternative<Options>(options));
    auto const& faults = std::get<Options>(options).faults;
    // One set per endpoint, endpoint K at index K - 1: the duplicate of endpoint 1 is at 0, the
    // fragment and the ping of endpoint 2 at 1.
    ASSERT_EQ(faults.size(), 2U);
    EXPECT_EQ(faults[0].all().size(), 1U);
    EXPECT_EQ(faults[1].all().size(), 2U);
    // Without --fault there are no sets at all, not empty ones per endpoint; code that indexes by
    // endpoint has to allow for that.
    EXPECT_TRUE(std::get<Options>(parseArguments({})).faults.empty());

    // The refusals come from several stages: the endpoint's number and form, the fault's name, and
    // how it goes with those before it. For the latter two the reason is set in parentheses after
    // the value.
    const std::pair<std::vector<std::string_view>, std::string> refused[] = {
        {{"--fault", "2:duplicate"}, "--fault: there is no endpoint 2 (--endpoints 1)"},
        {{"--fault", "0:duplicate"},
         "invalid value for --fault: 0:duplicate (K:FAULT, K an endpoint from 1 to 256)"},
        {{"--fault", "duplicate"}, "invalid value for --fault: duplicate (K:FAULT"},
        {{"--fault", "1:dup"}, "invalid value for --fault: 1:dup (unknown fault dup"},
        {{"--fault", "1:stall:1", "--fault", "1:reset:2"},
         "invalid value for --fault: 1:reset:2 (reset:2 cannot be set with stall:1: a message "
         "ends in one way)"},
        {{"--fault"}, "--fault needs a value"},
    };
    for (const auto& [args, text] : refused) {
        SCOPED_TRACE(text);
        auto const result = parseArguments(args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(result));
        // Position 0 means that the message has to begin with the text; what follows may differ,
        // so some entries stop in the middle of a parenthesis.
        EXPECT_EQ(std::get<UsageError>(result).text.find(text), 0U)
            << std::get<UsageError>(result).text;
    }
}

TEST(Faults, FramesCarryExactlyTheViolationAsked) {
    const std::string message = "abcde";
    const std::string payload = message;
    struct Case {
        std::string given;
        std::vector<std::string> frames;
    };
    // An ordinary frame starts with 0x82, FIN and binary. The reserved bits add 0x40, 0x20 or
    // 0x10, giving 0xc2, 0xa2 and 0x92. Masked, the length gains 0x80, the 4-byte key follows, and
    // the fifth byte is combined with the first key byte again. The oversized length sets the top
    // bit of the 64-bit field and still ends in the true 5. The two control violations are a bad
    // ping of their own before an intact message.
    const Case cases[] = {
        {"frame:rsv1", {bytes({0xc2, 5}) + payload}},
        {"frame:rsv2", {bytes({0xa2, 5}) + payload}},
        {"frame:rsv3", {bytes({0x92, 5}) + payload}},
        {"frame:text", {bytes({0x81, 5}) + payload}},
        {"frame:text-utf8", {bytes({0x81, 5}) + payload}},
        {"frame:text-invalid-utf8", {bytes({0x81, 6}) + payload + "\xff"}},
        {"frame:unknown-opcode:3", {bytes({0x83, 5}) + payload}},
        {"frame:unknown-opcode:15", {bytes({0x8f, 5}) + payload}},
        {"frame:orphan-continuation", {bytes({0x80, 5}) + payload}},
        {"frame:masked",
         {bytes({0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 'a' ^ 0x37, 'b' ^ 0xfa, 'c' ^ 0x21, 'd' ^ 0x3d,
                 'e' ^ 0x37})}},
        {"frame:long-control",
         {bytes({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), bytes({0x82, 5}) + payload}},
        {"frame:fragmented-control", {bytes({0x09, 0x00}), bytes({0x82, 5}) + payload}},
        {"frame:oversized-length", {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 5}) + payload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Fault fault = parsed(c.given);
        EXPECT_EQ(messageFrames(message, std::nullopt, &fault.get<fault::BadFrame>()), c.frames);
    }
    // With neither a fragment size nor a violation the message is one plain binary frame, the
    // measure for the cases above.
    EXPECT_EQ(messageFrames(message, std::nullopt, nullptr),
              std::vector<std::string>{bytes({0x82, 5}) + payload});
}

// A text frame is sent of the kind its name says, whatever the message: valid UTF-8 (each
// byte that breaks it written as '?', the length kept), or invalid (a 0xff byte after a
// message that is valid); frame:text sends the message as it is.
TEST(Faults, TextFramesAreValidOrInvalidUtf8AsNamed) {
    struct Case {
        std::string message;
        FrameViolation violation;
        std::string payload;
        std::size_t changed;
    };
    // Byte by byte: "a", 0xff that begins nothing, a valid two-byte letter, "b", then the start of
    // an overlong form (2 bytes), a surrogate (3) and a code point past U+10FFFF (4). So 1 + 9 =
    // 10 bytes are replaced. The literal is split before "b" because a hex escape would take it in
    // as another digit.
    const std::string mixed = "a\xff\xc3\xa9" "b\xe0\x80\xed\xa0\x80\xf4\x90\x80\x80";
    const Case cases[] = {
        {"plain", FrameViolation::textUtf8, "plain", 0},
        {mixed, FrameViolation::textUtf8, "a?\xc3\xa9" "b" + std::string(9, '?'), 10},
        {"\x02\xc0\xaf", FrameViolation::textUtf8, "\x02??", 2}, // an overlong '/'
        {"plain", FrameViolation::textInvalidUtf8, "plain\xff", 1},
        {"", FrameViolation::textInvalidUtf8, "\xff", 1},
        {mixed, FrameViolation::textInvalidUtf8, mixed, 0},
        {mixed, FrameViolation::text, mixed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto text = textPayload(c.message, c.violation);
        // The original of a case with zero bytes changed must come back as it was, while the added
        // 0xff counts as 1 change.
        EXPECT_EQ(text.bytes, c.payload);
        EXPECT_EQ(text.changed, c.changed);
        // Checked with validUtf8 too, so that the two functions cannot disagree about what is
        // valid. frame:text promises neither and is left out.
        if (c.violation == FrameViolation::textUtf8) {
            EXPECT_TRUE(validUtf8(text.bytes));
        } else if (c.violation == FrameViolation::textInvalidUtf8) {
            EXPECT_FALSE(validUtf8(text.bytes));
        }
    }
    const Fault valid = parsed("frame:text-utf8");
    // The payload is made before it is cut into fragments: the second fragment already has '?' for
    // 0xfe. Only the first frame has the text opcode, the next is a continuation.
    EXPECT_EQ(messageFrames("\x01\xfe", 1, &valid.get<fault::BadFrame>()),
              (std::vector<std::string>{bytes({0x01, 1, 0x01}), bytes({0x80, 1, '?'})}));
}

TEST(Faults, FragmentsAreBinaryThenContinuationsOfAtMostNBytes) {
    // Five bytes in twos: 0x02 opens without FIN, 0x00 goes on, and 0x80 with the one byte left
    // ends the message.
    EXPECT_EQ(messageFrames("abcde", 2, nullptr),
              (std::vector<std::string>{bytes({0x02, 2, 'a', 'b'}), bytes({0x00, 2, 'c', 'd'}),
                                        bytes({0x80, 1, 'e'})}));
    EXPECT_EQ(messageFrames("abcd", 2, nullptr),
              (std::vector<std::string>{bytes({0x02, 2, 'a', 'b'}), bytes({0x80, 2, 'c', 'd'})}))
        << "no empty frame after a message whose length is a multiple of N";
    // An empty message still needs a frame to exist on the wire, so it is one final frame of
    // length 0.
    EXPECT_EQ(messageFrames("", 3, nullptr), std::vector<std::string>{bytes({0x82, 0})});
    // A message that fits in one fragment is a single ordinary frame, with the binary opcode and
    // FIN together.
    EXPECT_EQ(messageFrames("ab", 5, nullptr),
              std::vector<std::string>{bytes({0x82, 2, 'a', 'b'})});
    // A violation on the first frame only; the others are continuations as usual.
    const Fault rsv1 = parsed("frame:rsv1");
    // 0x42 is the reserved bit 0x40 with the binary opcode and no FIN, as more fragments follow.
    EXPECT_EQ(messageFrames("abc", 2, &rsv1.get<fault::BadFrame>()),
              (std::vector<std::string>{bytes({0x42, 2, 'a', 'b'}), bytes({0x80, 1, 'c'})}));
    const Fault text = parsed("frame:text");
    EXPECT_EQ(messageFrames("abc", 2, &text.get<fault::BadFrame>()),
              (std::vector<std::string>{bytes({0x01, 2, 'a', 'b'}), bytes({0x80, 1, 'c'})}));
    // Headers in each length form.
    EXPECT_EQ(frameHeader(0x82, 125), bytes({0x82, 125}));
    EXPECT_EQ(frameHeader(0x82, 126), bytes({0x82, 126, 0, 126}));
    // 65535 is the largest length for the 2-byte field; one more, below, needs the 8-byte field,
    // high byte first. Together with 125 and 126 these are the values on both sides of each change
    // of form.
    EXPECT_EQ(frameHeader(0x82, 65535), bytes({0x82, 126, 0xff, 0xff}));
    EXPECT_EQ(frameHeader(0x82, 65536), bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

// A faulty message is written in batches of whole frames made from where it lies (a head and
// a body): the batches, one after another, are exactly its frames, up to a cut; each batch
// ends with a whole frame (but at a cut), holds at most the bound unless one frame is larger,
// and no more pieces than one write takes.
TEST(Faults, BatchesOfFramesAreTheFramesUpToACut) {
    std::string message(10000, '\0');
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 makes neighbouring
    // stretches differ, so a piece taken from a wrong place in the message shows up.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 7 + i / 251);
    struct Case {
        std::string violation; // none when empty
        std::optional<std::uint64_t> fragment;
        std::size_t size;
        std::size_t head;
    };
    // `head` is where the message is split into its two parts, often in the middle of a fragment,
    // which then needs a piece from each. The fragment sizes lie around the change of header form
    // at 126 and near 2048, and there are empty messages and a fragment larger than its message.
    const Case cases[] = {
        {"", 1, 300, 97},
        {"", 2, 301, 0},
        {"", 3, 0, 0},
        {"", 125, 1000, 10},
        {"", 126, 1000, 10},
        {"", 2048, 10000, 106},
        {"", 2049, 10000, 106},
        {"", 65536, 10000, 5000},
        {"", std::nullopt, 10000, 106},
        {"", std::nullopt, 0, 0},
        {"frame:masked", std::nullopt, 10000, 106},
        {"frame:masked", 3, 100, 50},
        {"frame:rsv1", 7, 100, 1},
        {"frame:text", 4096, 10000, 97},
        {"frame:long-control", 10, 100, 3},
        {"frame:fragmented-control", std::nullopt, 100, 3},
        {"frame:oversized-length", std::nullopt, 5000, 97},
    };
    for (const auto& c : cases) {
        // A named string, since the frames are given views into it and it has to outlive them.
        const std::string whole = message.substr(0, c.size);
        const std::optional<Fault> fault =
            c.violation.empty() ? std::nullopt : std::optional(parsed(c.violation));
        const fault::BadFrame* violation = fault ? &fault->get<fault::BadFrame>() : nullptr;
        // The plain way of making the frames, as strings, is the measure for the batched one,
        // which refers to the message in place.
        const auto expected = messageFrames(whole, c.fragment, violation);
        const std::string wire = std::accumulate(expected.begin(), expected.end(), std::string());
        const FaultyFrames frames(
            {std::string_view(whole).substr(0, c.head), std::string_view(whole).substr(c.head)},
            c.fragment, violation ? std::optional(*violation) : std::nullopt);
        ASSERT_EQ(frames.count(), expected.size());
        ASSERT_EQ(frames.bytes(), wire.size());
        // No byte at all, a cut inside a header, one a few bytes in, one about a third of the way,
        // one exactly at the end, and one past it that cuts nothing.
        for (const std::uint64_t cut :
             {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{wire.size() / 3},
              std::uint64_t{wire.size()}, std::uint64_t{wire.size() + 9}}) {
            // 100 is less than a single frame in several cases, which forces the exception for a
            // frame larger than the bound; the other is the library's own bound.
            for (const std::size_t bound : {std::size_t{100}, frameBatchBound}) {
                SCOPED_TRACE(c.violation + " fragment " + std::to_string(c.fragment.value_or(0)) +
                             ", " + std::to_string(c.size) + " bytes, cut " + std::to_string(cut) +
                             ", bound " + std::to_string(bound));
                // The frames a cut lets out, in part, as they were counted frame by frame.
                std::uint64_t kept = 0;
                std::uint64_t counted = 0;
                // Counts a frame the cut falls into as well. With frames of 3 bytes and a cut at
                // 5, `kept` goes 0, 3, 6 and two frames are counted, the second only partly sent.
                for (; counted < expected.size() && kept < cut; ++counted)
                    kept += expected[counted].size();
                EXPECT_EQ(frames.before(std::min<std::uint64_t>(cut, wire.size())), counted);

                FaultyFrameBatch batch;
                std::string written;
                std::uint64_t next = 0;
                std::size_t batches = 0;
                // The count of batches is a guard: if build ever failed to move on, the loop would
                // end after about as many rounds as there are bytes instead of running forever.
                while (next < frames.count() && batches++ <= wire.size()) {
                    const std::uint64_t first = next;
                    // build returns the number of the next frame to write, which is where the
                    // following batch starts. The one batch object is used again for each, so its
                    // buffers are copied out before the next call.
                    next = batch.build(frames, next, cut, bound);
                    EXPECT_LE(batch.buffers().size(), frameBatchPieces);
                    std::string bytes;
                    for (const auto& buffer : batch.buffers())
                        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
                    EXPECT_EQ(bytes.size(), batch.bytes());
                    if (batch.frames() > 1) {
                        EXPECT_LE(bytes.size(), bound);
                    }
                    written += bytes;
                    if (next < frames.count()) {
                        // Between batches the bytes written so far must be where the next frame
                        // begins. A batch stopped by the cut inside a frame therefore has to
                        // report the end of the frames, or this would not hold.
                        EXPECT_EQ(frames.startOf(next), written.size());
                    }
                    // Has to hold even at a cut of 0, where a batch writes nothing: a caller that
                    // loops as here depends on it to come to an end.
                    EXPECT_GT(next, first);
                }
                // The smaller of the two is taken because a cut past the end lets the whole
                // message out.
                EXPECT_EQ(written, wire.substr(0, std::min<std::size_t>(cut, wire.size())));
            }
        }
    }
}

// A text fault's frames are made of its payload, one copy made once (in place of a copy the
// faults already hold, when they hold one); whether a message in two parts is valid UTF-8 is
// told of the parts as they lie, a sequence across them included.
TEST(Faults, TextFaultsPayloadIsMadeOnceAndItsFramesAreBatched) {
    // The text of the earlier test with a valid 4-byte character and a "z" after it, so that valid
    // text has to be recognised again after a broken stretch.
    const std::string mixed = "a\xff\xc3\xa9" "b\xe0\x80\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98\x80z";
    const std::string valid = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!";
    for (const std::string& message : {mixed, valid, std::string()}) {
        // Each split position is tried, both ends included, so one of the parts may be empty and
        // every character of more than one byte is split at each place inside it.
        for (std::size_t at = 0; at <= message.size(); ++at) {
            SCOPED_TRACE(std::to_string(at));
            const std::string_view whole(message);
            EXPECT_EQ(validUtf8(whole.substr(0, at), whole.substr(at)), validUtf8(whole));
        }
        for (const FrameViolation violation :
             {FrameViolation::textUtf8, FrameViolation::textInvalidUtf8, FrameViolation::text}) {
            // The in-place form has to give the same bytes and the same count as the one that
            // returns a copy.
            std::string inPlace = message;
            const auto made = textPayload(message, violation);
            EXPECT_EQ(makeTextPayload(inPlace, violation), made.changed);
            EXPECT_EQ(inPlace, made.bytes);
            const fault::BadFrame bad{violation, 0};
            for (const std::optional<std::uint64_t> fragment :
                 {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
                const auto expected = messageFrames(message, fragment, &bad);
                // The payload already made is given as the first part, with an empty second one.
                // The frames must not change it again, only choose the opcodes.
                const FaultyFrames frames({made.bytes, {}}, fragment, bad);
                FaultyFrameBatch batch;
                std::string written;
                for (std::uint64_t next = 0; next < frames.count();) {
                    // The cut at frames.bytes() cuts nothing. A bound of 10 takes two full frames
                    // of 3 + 2 bytes, so a fragmented message is spread over several batches.
                    next = batch.build(frames, next, frames.bytes(), 10);
                    for (const auto& buffer : batch.buffers())
                        written.append(static_cast<const char*>(buffer.data()), buffer.size());
                }
                EXPECT_EQ(written, std::accumulate(expected.begin(), expected.end(), std::string()));
                // Judged by the payload and not the message, since the added 0xff can make it one
                // byte longer. Only a message of more than one fragment starts without FIN, 0x01
                // and not 0x81.
                const bool fragmented = fragment && made.bytes.size() > *fragment;
                EXPECT_EQ(expected.front().substr(0, 1), std::string(1, fragmented ? '\x01' : '\x81'));
            }
        }
    }
}

TEST(Faults, ControlFramesOfAnyCodeAndSize) {
    EXPECT_EQ(pingFrame(0), bytes({0x89, 0}));
    EXPECT_EQ(pingFrame(3), bytes({0x89, 3, 'p', 'p', 'p'}));
    // The code goes first, high byte first: 1000 is 03 e8. Codes that may not appear in a close
    // frame, such as 0 and 65535, are written just the same.
    EXPECT_EQ(closeFrame(1000, ""), bytes({0x88, 2, 0x03, 0xe8}));
    EXPECT_EQ(closeFrame(0, "x"), bytes({0x88, 3, 0, 0, 'x'}));
    EXPECT_EQ(closeFrame(65535, ""), bytes({0x88, 2, 0xff, 0xff}));
    // The reason is cut to 123 bytes, which with the code fill the 125 a control frame may carry;
    // the other 2 are the header.
    EXPECT_EQ(closeFrame(4000, std::string(200, 'r')).size(), 2U + 125U);
}

TEST(Faults, MalformedResponsesAreTheMessageWithOneThingWrong) {
    const std::string address(96, 'A');
    const std::string selfAddress = '\x02' + address;
    // A received message without SURB (M = 3) and one with a 2-byte SURB (M = 1).
    const std::string plain = bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'});
    // After the tag come a byte that says whether there is a SURB, then, if so, its 8-byte length
    // and bytes, and last the message's 8-byte length and bytes. Lengths have the high byte first.
    const std::string withSurb =
        bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 's', 's', 0, 0, 0, 0, 0, 0, 0, 1, 'm'});
    struct Case {
        std::string given;
        std::string message;
        std::string expected;
    };
    // Whatever the message, the result has the form its name says. For short-address a received
    // message gives its 12 bytes after the tag, filled up with 83 zero bytes to 95.
    // length-past-end adds 1 to the message's length, not to the SURB's. A self-address answer has
    // no such length, so a bare header that claims 1 byte takes its place.
    const Case cases[] = {
        {"response:tag:1", selfAddress, '\x01' + address},
        {"response:tag:0", plain, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'})},
        {"response:short-address", selfAddress, '\x02' + address.substr(0, 95)},
        {"response:long-address", selfAddress, '\x02' + address + '\0'},
        {"response:short-address", plain, '\x02' + plain.substr(1, 12) + std::string(83, '\0')},
        {"response:length-past-end", plain, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c'})},
        {"response:length-past-end", withSurb,
         bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 's', 's', 0, 0, 0, 0, 0, 0, 0, 2, 'm'})},
        {"response:length-past-end", selfAddress, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"response:error", selfAddress, std::string("\0fault", 6)},
        {"response:error:no route", plain, std::string("\0no route", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // The comparison is of whole strings, zero bytes included, which is why expected texts
        // with a leading zero are built with their length.
        EXPECT_EQ(malformedResponse(c.message, parsed(c.given).get<fault::BadResponse>()),
                  c.expected);
    }
}

} // namespace
