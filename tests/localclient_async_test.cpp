// localclient's connections as a network's are: a connection is read all the time, whatever
// waits to be delivered to it. Against the real executable as a child process: what a client
// does while a delivery to it waits for its delay (a ping, a close, a request; going away),
// sends pipelined behind a delay, the backpressure bound, and a real client library's pings.
// Every wait is for a condition under a generous deadline; the delays are long enough that
// "at once" and "when the delay ends" cannot be confused on any machine.
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"
#include "tests/support/process.hpp"

#include "binary/protocol.hpp"
#include "localclient/pace.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testing_support::clientFrame;
using testing_support::clientFrameHeader;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::RawConnection;
using testing_support::selfAddressResponse;
using testing_support::testAddress;
using testing_support::withTestAddress;

// A delay no case waits for: what happens within a few seconds happened "at once".
constexpr auto longDelayMs = "60000";

std::string logTail(const std::string& log) {
    constexpr std::size_t shown = 3000;
    return log.size() <= shown ? log : "..." + log.substr(log.size() - shown);
}

std::string conn(std::uint64_t id) {
    return "[conn " + std::to_string(id) + "] ";
}

// A frame the server sent: its opcode and payload (the server's frames are never masked).
struct Frame {
    int opcode = -1;
    std::string payload;
};

// The frames of a raw connection, as they arrive.
class ServerFrames {
public:
    explicit ServerFrames(int fd) : fd_(fd) {}

    // The next whole frame; nullopt when the stream ends or `limit` passes first.
    std::optional<Frame> next(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto frame = parse()) return frame;
            if (!fill(deadline)) return std::nullopt;
        }
    }
    // Whether the stream ends (after what is buffered) within `limit`.
    bool ends(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (fill(deadline)) {
        }
        return ended_;
    }

private:
    std::optional<Frame> parse() {
        if (buffered_.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffered_[i]); };
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t at = 2;
        if (length == 126) {
            if (buffered_.size() < 4) return std::nullopt;
            length = (std::uint64_t{byte(2)} << 8) | byte(3);
            at = 4;
        } else if (length == 127) {
            if (buffered_.size() < 10) return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i)
                length = (length << 8) | byte(i);
            at = 10;
        }
        if (buffered_.size() < at + length) return std::nullopt;
        Frame frame{byte(0) & 0x0f, buffered_.substr(at, length)};
        buffered_.erase(0, at + length);
        return frame;
    }
    bool fill(Clock::time_point deadline) {
        if (ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffered_;
    bool ended_ = false;
};

constexpr int binary = 0x2;
constexpr int closing = 0x8;
constexpr int ping = 0x9;
constexpr int pong = 0xa;

std::string sendToSelfRequest(std::string_view message) {
    return protocol::makeSendRequest(testAddress, message, false);
}

// The received message a send to the own address comes back as (no SURB asked for).
std::string receivedMessage(std::string_view message) {
    std::string out = "\x01\x00"s;
    protocol::appendLength(out, message.size());
    return out + std::string(message);
}

std::string closePayload(int code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// Sends all of `bytes` on a blocking socket, however long the peer takes (up to a minute);
// false when the connection fails.
bool sendAll(int fd, std::string_view bytes) {
    const auto deadline = Clock::now() + 60s;
    while (!bytes.empty() && Clock::now() < deadline) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

// Lines of the server's log that begin with this connection's closed line.
std::size_t closedLines(const std::string& log, std::uint64_t id) {
    return testing_support::linesContaining(log, conn(id) + "closed").size();
}

// ---------------------------------------------------------------------------------------------
// How a pending write's progress is judged (no sockets): readers that take bytes in steps, as
// a slow reader's reopening TCP window makes them, sampled once a second against --min-rate
// 500 over --write-timeout 30.

struct ReaderCase {
    std::string name;
    std::uint64_t rate;                 // bytes a second the reader takes on average
    std::uint64_t step;                 // in lumps of this many bytes
    std::uint64_t burst;                // taken at once, after the first sample
    localclient::Pace::Verdict verdict; // at the end of the run
    std::chrono::seconds by;            // the verdict comes no later than this (and not before
                                        // a write timeout)
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class LocalClientUptake : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LocalClientUptake, JudgesTheReaderOverItsSteps) {
    using localclient::Uptake;
    const ReaderCase& c = GetParam();
    const auto t0 = Uptake::Clock::time_point{} + 1000s;
    Uptake uptake(30s, 500);
    uptake.start(t0);
    auto verdict = localclient::Pace::Verdict::moving;
    auto when = 0s;
    for (auto t = 1s; t <= c.by; t += 1s) {
        // Whole steps taken by t.
        const std::uint64_t taken =
            (t >= 2s ? c.burst : 0) +
            (c.step == 0 ? 0 : c.rate * static_cast<std::uint64_t>(t.count()) / c.step * c.step);
        uptake.moved(t0 + t, taken);
        verdict = uptake.check(t0 + t);
        when = t;
        if (verdict != localclient::Pace::Verdict::moving) break;
    }
    EXPECT_EQ(verdict, c.verdict) << "after " << when.count() << " s";
    if (c.verdict != localclient::Pace::Verdict::moving) {
        EXPECT_GE(when, 30s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LocalClientUptake,
    ::testing::Values(
        ReaderCase{"SteadyAtTheRate", 500, 500, 0, localclient::Pace::Verdict::moving, 600s},
        ReaderCase{"AtTwiceTheRateInStepsOfAWindow", 1000, 15000, 0,
                   localclient::Pace::Verdict::moving, 600s},
        ReaderCase{"AboveTheRateInStepsOfHalfAWindow", 550, 7500, 0,
                   localclient::Pace::Verdict::moving, 600s},
        ReaderCase{"ALittleFasterInSmallSteps", 600, 2000, 0, localclient::Pace::Verdict::moving,
                   600s},
        // Past the bound the manual states: lumps of more than half a window's worth.
        ReaderCase{"AtTheRateInStepsOfAWindow", 500, 15000, 0, localclient::Pace::Verdict::slow,
                   60s},
        ReaderCase{"HalfTheRate", 250, 250, 0, localclient::Pace::Verdict::slow, 32s},
        ReaderCase{"HalfTheRateInSteps", 250, 6000, 0, localclient::Pace::Verdict::slow, 40s},
        ReaderCase{"FourFifthsOfTheRate", 400, 400, 0, localclient::Pace::Verdict::slow, 80s},
        ReaderCase{"FastThenATrickle", 100, 100, 10'000'000, localclient::Pace::Verdict::slow, 80s},
        ReaderCase{"Stopped", 0, 0, 0, localclient::Pace::Verdict::stalled, 30s}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// While a delivery to a connection waits for its delay (a minute), the client does one thing;
// the server answers it at once, or notices at once that the client went.

struct DuringADelay {
    std::string name;
    // Given the connection and its frames; returns the start of the connection's closed line
    // the case ends with, or empty when the connection stays open.
    std::function<std::string(RawConnection&, ServerFrames&, LocalClientProcess&)> act;
};

std::vector<DuringADelay> duringADelayCases() {
    return {
        {"PingIsAnsweredAtOnce",
         [](RawConnection& c, ServerFrames& frames, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrame(ping, "are you there")));
             const auto frame = frames.next();
             EXPECT_TRUE(frame && frame->opcode == pong && frame->payload == "are you there");
             return ""s;
         }},
        {"SelfAddressRequestIsAnsweredAtOnce",
         [](RawConnection& c, ServerFrames& frames, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrame(binary, protocol::selfAddressRequest)));
             const auto frame = frames.next();
             EXPECT_TRUE(frame && frame->opcode == binary &&
                         frame->payload == selfAddressResponse());
             return ""s;
         }},
        {"ErrorIsAnsweredAtOnce",
         [](RawConnection& c, ServerFrames& frames, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrame(binary, "\x09")));
             const auto frame = frames.next();
             EXPECT_TRUE(frame && frame->opcode == binary &&
                         frame->payload == "\x00unknown request tag"s);
             return ""s;
         }},
        {"CloseIsAnsweredAtOnce",
         [](RawConnection& c, ServerFrames& frames, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrame(closing, closePayload(1000))));
             const auto frame = frames.next();
             EXPECT_TRUE(frame && frame->opcode == closing &&
                         frame->payload.substr(0, 2) == closePayload(1000));
             c.close();
             return "closed: by the client (close 1000)"s;
         }},
        {"GoneAfterOneMoreByteIsNoticedAtOnce",
         [](RawConnection& c, ServerFrames&, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrameHeader(binary, 10).substr(0, 1)));
             c.close();
             return "closed: by the client"s;
         }},
        {"GoneAfterAPingIsNoticedAtOnce",
         [](RawConnection& c, ServerFrames& frames, LocalClientProcess&) {
             EXPECT_TRUE(c.send(clientFrame(ping, "")));
             EXPECT_TRUE(frames.next()); // its pong
             c.close();
             return "closed: by the client"s;
         }},
        {"ResetIsNoticedAtOnce",
         [](RawConnection& c, ServerFrames&, LocalClientProcess&) {
             c.reset();
             return "closed: connection reset by the client"s;
         }},
        {"StopEndsItWithOneClosedLine",
         [](RawConnection&, ServerFrames&, LocalClientProcess& server) {
             EXPECT_EQ(server.stop(), 0);
             return "closed: server stopping"s;
         }},
    };
}

void PrintTo(const DuringADelay& c, std::ostream* out) {
    *out << c.name;
}

class LocalClientDuringADelay : public ::testing::TestWithParam<DuringADelay> {};

TEST_P(LocalClientDuringADelay, AnswersOrNoticesAtOnce) {
    const DuringADelay& c = GetParam();
    testing_support::Watchdog watchdog(45s, c.name);
    LocalClientProcess server(
        LOCALCLIENT_PATH, LocalClientLaunch{withTestAddress({"--trace", "--delay", longDelayMs})});
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.open(server.port()));
    const auto id = server.connectionId(connection.localPort(), 5s).value_or(0);
    ASSERT_NE(id, 0u);
    ServerFrames frames(connection.fd());
    ASSERT_TRUE(connection.send(clientFrame(binary, sendToSelfRequest("on its way"))));
    ASSERT_TRUE(server.waitForLog(conn(id) + "<- send request", 10s)) << logTail(server.log());

    const std::string ending = c.act(connection, frames, server);

    if (ending.empty()) {
        // Still open, and still served: nothing was held up by the waiting delivery.
        EXPECT_TRUE(connection.send(clientFrame(binary, protocol::selfAddressRequest)));
        const auto frame = frames.next();
        EXPECT_TRUE(frame && frame->payload == selfAddressResponse());
        EXPECT_EQ(server.stop(), 0);
    } else {
        // Long before the delay ends (the wait is a sixth of it).
        EXPECT_TRUE(server.waitForLog(conn(id) + ending, 10s)) << logTail(server.log());
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    const std::string log = server.log();
    EXPECT_EQ(closedLines(log, id), 1u) << logTail(log);
    EXPECT_TRUE(testing_support::linesContaining(log, conn(id) + "-> received message").empty())
        << "the delayed delivery was written:\n"
        << logTail(log);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalClientDuringADelay, ::testing::ValuesIn(duringADelayCases()),
                         [](const ::testing::TestParamInfo<DuringADelay>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Sends pipelined behind a delay: all are read at once, the self-address request behind them
// is answered at once, and the deliveries come when they are due, in the order they were sent.

TEST(LocalClientPipelining, SendsBehindADelayHoldNothingUp) {
    testing_support::Watchdog watchdog(45s, "pipelining");
    LocalClientProcess server(LOCALCLIENT_PATH,
                              LocalClientLaunch{withTestAddress({"--trace", "--delay", "5000"})});
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.open(server.port()));
    const auto id = server.connectionId(connection.localPort(), 5s).value_or(0);
    ServerFrames frames(connection.fd());
    const std::vector<std::string> messages{"first", "second", "", std::string(70000, 'x')};
    std::string requests;
    for (const auto& message : messages)
        requests += clientFrame(binary, sendToSelfRequest(message));
    requests += clientFrame(binary, protocol::selfAddressRequest);
    ASSERT_TRUE(connection.send(requests));

    // Every request was read before any delivery came due (each waits five seconds).
    const auto first = frames.next(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, selfAddressResponse());
    // (The log is written apart from the connections: its lines may come a little later.)
    const auto sendsRead = [&] {
        return testing_support::linesContaining(server.log(), conn(id) + "<- send request").size();
    };
    for (const auto deadline = Clock::now() + 10s;
         sendsRead() < messages.size() && Clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sendsRead(), messages.size()) << logTail(server.log());
    for (const auto& message : messages) {
        const auto frame = frames.next(20s);
        ASSERT_TRUE(frame) << "no delivery of a " << message.size() << "-byte message";
        EXPECT_EQ(frame->payload, receivedMessage(message));
    }
    EXPECT_EQ(server.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// The backpressure bound: a client that sends to its own address and does not read is read
// only until more than --max-queue bytes wait to be written to it; then its reads pause (it
// feels TCP's flow control) until it has read half of them, and resume. Nothing is lost or
// reordered, and the pauses come once per half a bound, not once per message: 400 messages of
// 60,000 bytes under a bound of 2 MiB pause at most 24 times (a pause per message of the
// larger bound, or no room between holding and resuming, would pause a hundred times or more).

TEST(LocalClientBackpressure, ReadsPauseAtTheBoundAndResume) {
    testing_support::Watchdog watchdog(90s, "backpressure");
    LocalClientProcess server(LOCALCLIENT_PATH,
                              LocalClientLaunch{withTestAddress(
                                  {"--trace", "--max-message", "64K", "--max-queue", "2M"})});
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.open(server.port()));
    const auto id = server.connectionId(connection.localPort(), 5s).value_or(0);
    ASSERT_NE(id, 0u);

    // Far more than the socket buffers of both sides take: the queue must pass the bound.
    constexpr std::size_t count = 400;
    constexpr std::size_t size = 60000;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        bool ok = true;
        for (std::size_t i = 0; i < count && ok; ++i)
            ok = sendAll(
                connection.fd(),
                clientFrame(binary, sendToSelfRequest(std::string(size, char('a' + i % 26)))));
        sent = ok;
    });
    const bool held = server.waitForLog(conn(id) + "reads held: ", 30s);
    EXPECT_TRUE(held) << logTail(server.log());
    const auto readBeforeReading =
        testing_support::linesContaining(server.log(), conn(id) + "<- send request").size();

    ServerFrames frames(connection.fd());
    std::size_t received = 0;
    for (; received < count; ++received) {
        const auto frame = frames.next(20s);
        if (!frame) break;
        if (frame->payload != receivedMessage(std::string(size, char('a' + received % 26)))) {
            ADD_FAILURE() << "message " << received << " out of order or damaged";
            break;
        }
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_LT(readBeforeReading, count) << "the reads never paused";
    EXPECT_EQ(received, count);
    EXPECT_TRUE(server.waitForLog(conn(id) + "reads resumed: ", 10s)) << logTail(server.log());
    EXPECT_TRUE(connection.send(clientFrame(binary, protocol::selfAddressRequest)));
    const auto frame = frames.next();
    EXPECT_TRUE(frame && frame->payload == selfAddressResponse());
    EXPECT_EQ(server.stop(), 0);
    const auto pauses = testing_support::linesContaining(server.log(), conn(id) + "reads held: ");
    EXPECT_LE(pauses.size(), 24u);
    ASSERT_FALSE(pauses.empty());
    EXPECT_NE(pauses.front().find(" bytes wait to be written (--max-queue 2097152)"),
              std::string::npos)
        << pauses.front();
    EXPECT_EQ(closedLines(server.log(), id), 1u);
}

// ---------------------------------------------------------------------------------------------
// A client that shuts its sending side (FIN) may still read: everything queued for it is
// written, then the connection ends. 20,000 self-address requests sent at once, then the
// half-close, then the reading: every answer arrives, in order, before the end of stream, and
// the connection is closed "by the client" once. Ending at the half-close would drop what
// waits behind the write under way (most of them, under a bound of 4 MiB). The client reads only
// once it has sent everything: the answers pass the bound, so the server holds its reads and
// meets the end of stream with answers still queued, whichever reads first. (No trace: the log
// may drop lines of a burst this large, by design.)

TEST(LocalClientHalfClose, WhatIsQueuedIsWrittenThenTheConnectionEnds) {
    testing_support::Watchdog watchdog(90s, "half-close");
    LocalClientProcess server(LOCALCLIENT_PATH, LocalClientLaunch{withTestAddress({})});
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.open(server.port()));
    const auto id = server.connectionId(connection.localPort(), 5s).value_or(0);
    ASSERT_NE(id, 0u);
    constexpr std::size_t count = 20000;
    std::string requests;
    for (std::size_t i = 0; i < count; ++i)
        requests += clientFrame(binary, protocol::selfAddressRequest);
    ASSERT_TRUE(connection.send(requests));
    ASSERT_EQ(::shutdown(connection.fd(), SHUT_WR), 0);
    ServerFrames frames(connection.fd());
    std::size_t received = 0;
    while (received < count) {
        const auto frame = frames.next(20s);
        if (!frame || frame->payload != selfAddressResponse()) break;
        ++received;
    }
    EXPECT_EQ(received, count);
    EXPECT_TRUE(frames.ends(10s)) << "the connection did not end once its answers were written";
    EXPECT_EQ(server.closedLine(id, 5s), conn(id) + "closed: by the client");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(closedLines(server.log(), id), 1u);
}

// ---------------------------------------------------------------------------------------------
// A real client library with its keep-alive pings (Python's websockets, pinging every second
// and closing the connection when a pong does not come within three) waits for an answer
// delayed by ten seconds: its pings are answered meanwhile, and the answer arrives.

constexpr auto pythonClient = R"(
import asyncio, sys
import websockets

async def main(port, address):
    async with websockets.connect("ws://127.0.0.1:%d" % port, ping_interval=1, ping_timeout=3,
                                  max_size=None) as ws:
        message = b"waited for"
        await ws.send(b"\x00\x00" + address + len(message).to_bytes(8, "big") + message)
        answer = await asyncio.wait_for(ws.recv(), 60)
        assert answer == b"\x01\x00" + len(message).to_bytes(8, "big") + message, answer
        await ws.send(b"\x02")
        own = await asyncio.wait_for(ws.recv(), 10)
        assert own == b"\x02" + address, own
    print("ok")

asyncio.run(main(int(sys.argv[1]), bytes.fromhex(sys.argv[2])))
)";

TEST(LocalClientWithALibrary, PingsAreAnsweredWhileAnAnswerWaits) {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "Python's websockets is not installed (scripts/setup installs it)";
    testing_support::Watchdog watchdog(60s, "python client");
    LocalClientProcess server(LOCALCLIENT_PATH,
                              LocalClientLaunch{withTestAddress({"--trace", "--delay", "10000"})});
    const auto script = std::filesystem::temp_directory_path() /
                        ("localclient_async_test_" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << pythonClient;
    const std::string command = "/usr/bin/python3 " + script.string() + " " +
                                std::to_string(server.port()) + " " +
                                testing_support::testAddressHex + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    std::filesystem::remove(script);
    EXPECT_EQ(output, "ok\n") << logTail(server.log());
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(testing_support::linesContaining(log, "closed: by the client (close 1000)").size(),
              1u)
        << logTail(log);
}

} // namespace
