// The control API of the real localclient, as a child process, at start-up: its line and event
// after the listening ones and before "ready", and a port in use as a clear failure. Its
// resources: the localclient_control_resources_test.
#include "tests/support/controlled_run.hpp"
#include "tests/support/event_lines.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::call;
using testing_support::Client;
using testing_support::ControlledRun;
using testing_support::ownAddress;
using testing_support::readLines;
using testing_support::call;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::untimed;

TEST(ControlStartUp, ItsLineAndEventComeAfterTheListeningOnesAndReadyIsLast) {
    ControlledRun run({"--endpoints", "2", "--latency", "fixed:5", "--seed", "3"});
    auto const log = run.process->log();
    auto const control = "localclient: control on http://127.0.0.1:" + std::to_string(run.port);
    EXPECT_LT(log.find("(endpoint 2, address"), log.find("localclient: network model:")) << log;
    EXPECT_LT(log.find("localclient: network model:"), log.find(control)) << log;
    ASSERT_TRUE(run.waitForEvent("\"event\":\"ready\",\"endpoints\":2}"));
    auto const lines = readLines(run.events);
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(untimed(lines[0]).rfind("\"event\":\"listening\",\"endpoint\":1,", 0), 0U);
    EXPECT_EQ(untimed(lines[1]).rfind("\"event\":\"listening\",\"endpoint\":2,", 0), 0U);
    EXPECT_EQ(untimed(lines[2]),
              "\"event\":\"model\",\"latency\":\"fixed:5\",\"loss\":0,\"seed\":3}");
    EXPECT_EQ(untimed(lines[3]), "\"event\":\"control\",\"url\":\"http://127.0.0.1:" +
                                     std::to_string(run.port) + "\"}");
    EXPECT_EQ(untimed(lines[4]), "\"event\":\"ready\",\"endpoints\":2}");
    EXPECT_EQ(run.process->stop(), 0);
}

TEST(ControlStartUp, APortInUseIsAClearFailure) {
    ControlledRun first({});
    testing_support::TemporaryDirectory directory;
    auto const result = testing_support::runProcess(
        LOCALCLIENT_PATH, {"--port", "0", "--control", std::to_string(first.port)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("localclient: cannot serve the control API on 127.0.0.1:" +
                              std::to_string(first.port) + ": bind: "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("(another program is using that port)"), std::string::npos)
        << result.err;
}

// A socket of this host to the control port, with a receive deadline, set before connect; -1
// when it cannot connect.
int controlSocket(std::uint16_t port, std::chrono::milliseconds deadline) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(deadline.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A local process cannot lock a test out of its control API: with eight connections that send
// a byte of a request each second (each replaced as soon as the server ends it), eight waits
// for quiet whose clients have gone, and a hundred idle connections, all at once, a new client
// is answered, every time. How long each took is printed (the goal: within 1 s).
TEST(ControlDoor, NoLocalProcessLocksATestOut) {
    testing_support::Watchdog watchdog(100s, "control door");
    ControlledRun run({"--latency", "fixed:600000"});
    auto const port = run.port;
    // A delivery on its way for the whole test: the waits for quiet wait.
    auto a = Client::open(run.process->port());
    a.send(testing_support::sendRequest(ownAddress(a), "later", '\x00'));
    ASSERT_TRUE(run.waitForEvent(
        R"("event":"send","conn":1,"message":"1.1.1","to":1,"surb":false,"bytes":5})"));
    std::string const host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // Waits whose clients go once the wait has begun.
    for (int i = 0; i < 8; ++i) {
        int const fd = controlSocket(port, 10s);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, "GET /quiet?timeout_ms=600000 HTTP/1.1\r\n" + host + "\r\n"));
        std::this_thread::sleep_for(20ms);
        ::close(fd);
    }
    // Trickles, each replaced at once when the server ends it.
    std::atomic<bool> stop{false};
    std::atomic<int> replaced{0};
    std::vector<std::thread> trickles;
    for (int i = 0; i < 8; ++i)
        trickles.emplace_back([&] {
            std::string const request = "GET /network HTTP/1.1\r\n" + host + "X-Slow: ";
            while (!stop) {
                int const fd = controlSocket(port, 10s);
                if (fd < 0) continue;
                for (std::size_t sent = 0; !stop; ++sent) {
                    char const byte = sent < request.size() ? request[sent] : 'x';
                    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                    pollfd ended{fd, POLLIN, 0};
                    if (::poll(&ended, 1, 1000) != 0) break; // answered, closed or failed
                }
                ::close(fd);
                ++replaced;
            }
        });
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i)
        if (int const fd = controlSocket(port, 10s); fd >= 0) idle.push_back(fd);
    EXPECT_EQ(idle.size(), 100U);

    std::vector<double> tookMs;
    for (int probe = 0; probe < 20; ++probe) {
        SCOPED_TRACE(probe);
        auto const begun = Clock::now();
        int const fd = controlSocket(port, 10s);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, "GET /network HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
        std::string answer;
        char bytes[4096];
        for (ssize_t got; (got = ::recv(fd, bytes, sizeof bytes, 0)) > 0;)
            answer.append(bytes, static_cast<std::size_t>(got));
        ::close(fd);
        tookMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer.substr(0, 200);
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& trickle : trickles)
        trickle.join();
    for (int const fd : idle)
        ::close(fd);
    std::sort(tookMs.begin(), tookMs.end());
    std::printf("control door: 20 probes answered in %.1f ms (median) to %.1f ms (slowest); "
                "trickles replaced %d times\n",
                tookMs[tookMs.size() / 2], tookMs.back(), replaced.load());
    EXPECT_EQ(run.process->stop(), 0);
}

// Every answer counts the event lines written before it, those of its own call included: once
// a reader has that many lines, the call's events are among them, and the last is its own.
TEST(ControlEvents, EveryAnswerCountsTheLinesWrittenItsOwnIncluded) {
    testing_support::Watchdog watchdog(120s, "events count");
    ControlledRun run({"--endpoints", "2", "--clock", "manual", "--latency", "fixed:100"});
    ASSERT_TRUE(run.waitForEvent("\"event\":\"ready\",\"endpoints\":2}"));
    // The first `count` lines, once there are that many.
    auto const linesUpTo = [&](std::uint64_t count) {
        auto const deadline = Clock::now() + 10s;
        auto lines = readLines(run.events);
        while (lines.size() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            lines = readLines(run.events);
        }
        lines.resize(std::min<std::size_t>(lines.size(), count));
        return lines;
    };
    auto const network = call(run.port, "GET", "/network");
    EXPECT_EQ(network.events, 5U); // two listening, model, control, ready
    auto const refused = call(run.port, "GET", "/nothing");
    EXPECT_EQ(refused.status, 404U);
    EXPECT_EQ(refused.events, 5U);
    auto const model = call(run.port, "PUT", "/model", R"({"loss": 0})");
    ASSERT_EQ(model.events, 6U);
    EXPECT_EQ(untimed(linesUpTo(6).back()).rfind(R"("event":"model",)", 0), 0U);
    // An answer that is no object carries its count as a header.
    auto const deliveries = call(run.port, "GET", "/deliveries");
    EXPECT_EQ(deliveries.body, "[]");
    EXPECT_EQ(deliveries.events, 6U);

    // One due delivery dropped (its endpoint has no connection left), one handed over: the
    // answer tells them apart, and its count covers both ends.
    auto a = Client::open(run.endpointPort(1));
    auto const self = ownAddress(a);
    {
        auto b = Client::open(run.endpointPort(2));
        auto const other = ownAddress(b);
        a.send(testing_support::sendRequest(other, "gone", '\x00'));
        ASSERT_TRUE(run.waitForEvent(
            R"("event":"send","conn":1,"message":"1.1.1","to":2,"surb":false,"bytes":4})"));
    }
    auto const closing = Clock::now() + 10s;
    while (run.countEvents("closed") == 0 && Clock::now() < closing)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run.countEvents("closed"), 1U);
    a.send(testing_support::sendRequest(self, "kept", '\x00'));
    ASSERT_TRUE(run.waitForEvent(
        R"("event":"send","conn":1,"message":"1.1.2","to":1,"surb":false,"bytes":4})"));
    auto const advanced = call(run.port, "POST", "/clock/advance", R"({"ms": 100})");
    EXPECT_EQ(advanced.body,
              R"({"now_ms":100.000,"delivered":["1.1.2"],"dropped":[{"message":"1.1.1","reason":"no connection open on the endpoint"}]})");
    ASSERT_TRUE(advanced.events);
    auto const lines = linesUpTo(*advanced.events);
    ASSERT_EQ(lines.size(), *advanced.events);
    EXPECT_EQ(untimed(lines[lines.size() - 2]),
              R"("event":"dropped","message":"1.1.1","reason":"no connection open on the endpoint"})");
    EXPECT_EQ(untimed(lines.back()).rfind(R"("event":"delivered","message":"1.1.2","conn":1,)", 0),
              0U);
    EXPECT_EQ(std::string(a.receive(5s).view()), testing_support::receivedMessage("kept"));
    EXPECT_EQ(run.process->stop(), 0);
}

} // namespace

namespace {

// The control port from the start-up line, which names the run's page too.
std::uint16_t controlPortOf(LocalClientProcess& process) {
    EXPECT_TRUE(process.waitForLog("the run's page on", 10s));
    static std::regex const line("localclient: control on http://127\\.0\\.0\\.1:([0-9]+), the "
                                 "run's page on http://127\\.0\\.0\\.1:\\1/\n");
    std::smatch match;
    auto const log = process.log();
    if (!std::regex_search(log, match, line)) return 0;
    return static_cast<std::uint16_t>(std::stoul(match[1]));
}

// What a stream of the events sends until it holds `text`, or `limit` passes.
std::string streamUntil(boost::asio::ip::tcp::socket& socket, std::string const& text,
                        std::chrono::milliseconds limit) {
    std::string got;
    auto const deadline = Clock::now() + limit;
    std::array<char, 4096> bytes{};
    socket.non_blocking(true);
    while (got.find(text) == std::string::npos && Clock::now() < deadline) {
        boost::system::error_code ec;
        auto const n = socket.read_some(boost::asio::buffer(bytes), ec);
        if (ec == boost::asio::error::would_block) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (ec) break;
        got.append(bytes.data(), n);
    }
    return got;
}

} // namespace

// Without --events: the page at /, and its stream of the events from the first line, the
// start-up's included, then each as it comes.
TEST(ControlPage, ServedWithTheEventsStreamWithoutAnEventsFile) {
    LocalClientProcess process(LOCALCLIENT_PATH,
                               LocalClientLaunch{{"--endpoints", "2", "--control", "0"}});
    auto const port = controlPortOf(process);
    ASSERT_NE(port, 0) << process.log();
    auto const page = call(port, "GET", "/");
    EXPECT_EQ(page.status, 200U);
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"./viewer.js\"></script>"),
              std::string::npos);
    EXPECT_EQ(call(port, "GET", "/viewer.js").status, 200U);

    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket stream(ioc);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    auto const origin = "http://localhost:" + std::to_string(port);
    boost::asio::write(stream, boost::asio::buffer("GET /events?from=0 HTTP/1.1\r\nHost: localhost:" +
                                                   std::to_string(port) + "\r\nOrigin: " + origin +
                                                   "\r\nAccept: text/event-stream\r\n\r\n"));
    auto const start = streamUntil(stream, "\"event\":\"ready\",\"endpoints\":2}\n\n", 10s);
    EXPECT_EQ(start.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << start;
    for (auto const* line : {"id: 1\ndata: {\"t\":", "\"event\":\"listening\",\"endpoint\":1,",
                             "id: 3\ndata: {\"t\":",
                             "\"event\":\"control\",\"url\":\"http://127.0.0.1:"})
        EXPECT_NE(start.find(line), std::string::npos) << line << "\n" << start;
    // A change made now is the next event of the stream.
    EXPECT_EQ(call(port, "POST", "/deliveries/hold", "", "Origin: " + origin + "\r\n").status,
              200U);
    auto const next = streamUntil(stream, "\"held\":true}\n\n", 10s);
    EXPECT_NE(next.find("id: 5\ndata: {\"t\":"), std::string::npos) << next;
    EXPECT_NE(next.find("\"event\":\"deliveries\",\"held\":true}\n\n"), std::string::npos) << next;
    EXPECT_EQ(process.stop(), 0);
}
