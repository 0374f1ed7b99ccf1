// The control API of the real localclient, as a child process, over HTTP on loopback: the
// start-up lines and events, each resource's answer and the event it writes, what it does to
// the connections and deliveries, and the refusals that change nothing.
#include "tests/support/event_lines.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Client;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::readLines;

struct Answer {
    unsigned status = 0;
    std::string body; // without its line end
};

// One request on a connection of its own: "Host: 127.0.0.1:PORT" and, with a body,
// "Content-Type: application/json", unless `headers` says otherwise.
Answer call(std::uint16_t port, std::string const& method, std::string const& target,
            std::string const& body = "", std::string const& headers = "") {
    namespace http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    if (headers.find("Host:") == std::string::npos)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() && headers.find("Content-Type:") == std::string::npos)
        request += "Content-Type: application/json\r\n";
    request += headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    Answer answer{response.result_int(), response.body()};
    if (!answer.body.empty() && answer.body.back() == '\n') answer.body.pop_back();
    return answer;
}

// The event without its time: `"event":...}`.
std::string untimed(std::string const& line) {
    auto const at = line.find("\"event\":");
    return at == std::string::npos ? line : line.substr(at);
}

// A localclient with --control 0 and its events in a file; the control port from its log.
struct ControlledRun {
    explicit ControlledRun(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--control", "0", "--events", events.string()});
        process.emplace(LOCALCLIENT_PATH, LocalClientLaunch{arguments});
        EXPECT_TRUE(process->waitForLog("localclient: control on http://127.0.0.1:", 10s));
        std::smatch match;
        auto const log = process->log();
        static std::regex const line("localclient: control on http://127\\.0\\.0\\.1:([0-9]+), the "
                                     "run's page on http://127\\.0\\.0\\.1:\\1/\n");
        if (std::regex_search(log, match, line))
            port = static_cast<std::uint16_t>(std::stoul(match[1]));
        EXPECT_NE(port, 0) << log;
    }

    // Waits until an event `"event":...}` (its whole text past the time) has been written.
    bool waitForEvent(std::string const& event, std::chrono::milliseconds limit = 10s) {
        auto const deadline = Clock::now() + limit;
        do {
            for (auto const& line : readLines(events))
                if (untimed(line) == event) return true;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return false;
    }
    std::size_t countEvents(std::string const& kind) {
        std::size_t count = 0;
        for (auto const& line : readLines(events))
            if (untimed(line).rfind("\"event\":\"" + kind + "\"", 0) == 0) ++count;
        return count;
    }
    // An endpoint's port, from GET /network.
    std::uint16_t endpointPort(int endpoint) {
        auto const network = call(port, "GET", "/network").body;
        std::regex const url("\\{\"endpoint\":" + std::to_string(endpoint) +
                             ",\"url\":\"ws://127\\.0\\.0\\.1:([0-9]+)\"");
        std::smatch match;
        if (!std::regex_search(network, match, url)) return 0;
        return static_cast<std::uint16_t>(std::stoul(match[1]));
    }

    testing_support::TemporaryDirectory directory;
    std::filesystem::path events = directory.path() / "events.jsonl";
    std::optional<LocalClientProcess> process;
    std::uint16_t port = 0;
};

std::string ownAddress(Client& client) {
    client.send("\x02");
    return std::string(client.receive(5s).view()).substr(1);
}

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

// Each resource over HTTP, in the order a test might call them, with its answer and its event.
TEST(ControlResources, EachAnswersAndWritesItsEvent) {
    testing_support::Watchdog watchdog(120s, "control resources");
    ControlledRun run({"--endpoints", "2", "--seed", "7", "--clock", "manual"});
    auto const port = run.port;

    auto const model = call(port, "PUT", "/model", R"({"latency": "fixed:100", "loss": 0})");
    EXPECT_EQ(model.status, 200U);
    EXPECT_EQ(model.body, R"({"latency":"fixed:100","loss":0,"seed":7})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"model","latency":"fixed:100","loss":0,"seed":7})"));

    auto const link = call(port, "PUT", "/links/2/1", R"({"loss": 100, "down": false})");
    EXPECT_EQ(link.body, R"({"from":2,"to":1,"loss":100,"down":false})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"link","from":2,"to":1,"loss":100,"down":false})"));
    EXPECT_NE(call(port, "GET", "/network")
                  .body.find(R"("links":[{"from":2,"to":1,"loss":100,"down":false}])"),
              std::string::npos);
    EXPECT_EQ(call(port, "DELETE", "/links/2/1").status, 200U);
    EXPECT_TRUE(run.waitForEvent(R"("event":"link","from":2,"to":1})"));

    // A self-send on endpoint 1, held once due, handed over by the test.
    auto a = Client::open(run.endpointPort(1));
    auto const self = ownAddress(a);
    EXPECT_EQ(call(port, "POST", "/deliveries/hold").body, R"({"held":true})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"deliveries","held":true})"));
    a.send(testing_support::sendRequest(self, "first", '\x00'));
    ASSERT_TRUE(run.waitForEvent(
        R"("event":"send","conn":1,"message":"1.1.1","to":1,"surb":false,"bytes":5})"));
    EXPECT_EQ(call(port, "GET", "/deliveries").body,
              R"([{"message":"1.1.1","from":1,"to":1,"due_in_ms":100.000,"held":false}])");
    EXPECT_EQ(call(port, "POST", "/clock/advance", R"({"ms": 150})").body,
              R"({"now_ms":150.000,"delivered":[]})");
    EXPECT_EQ(call(port, "GET", "/deliveries").body,
              R"([{"message":"1.1.1","from":1,"to":1,"due_in_ms":-50.000,"held":true}])");
    EXPECT_NE(call(port, "GET", "/network").body.find(R"("held":true,"pending":1,)"),
              std::string::npos);
    EXPECT_EQ(call(port, "POST", "/deliveries/1.1.1/deliver").body, R"({"delivered":"1.1.1"})");
    EXPECT_EQ(std::string(a.receive(5s).view()), testing_support::receivedMessage("first"));
    EXPECT_TRUE(run.waitForEvent(
        R"("event":"delivered","message":"1.1.1","conn":1,"delay_ms":150.000,"clock_ms":150.000})"));
    EXPECT_EQ(call(port, "POST", "/deliveries/release").body, R"({"held":false})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"deliveries","held":false})"));

    // The manual clock hands the next one over when it passes its due time.
    a.send(testing_support::sendRequest(self, "second", '\x00'));
    ASSERT_TRUE(run.waitForEvent(
        R"("event":"send","conn":1,"message":"1.1.2","to":1,"surb":false,"bytes":6})"));
    EXPECT_EQ(call(port, "POST", "/clock/advance", R"({"ms": 99})").body,
              R"({"now_ms":249.000,"delivered":[]})");
    EXPECT_EQ(call(port, "POST", "/clock/advance", R"({"ms": 1})").body,
              R"({"now_ms":250.000,"delivered":["1.1.2"]})");
    EXPECT_EQ(std::string(a.receive(5s).view()), testing_support::receivedMessage("second"));
    EXPECT_EQ(call(port, "GET", "/quiet?timeout_ms=10000").body, R"({"quiet":true})");

    // Cuts: a close frame with the test's code and reason, and a reset.
    EXPECT_EQ(call(port, "POST", "/connections/1/close", R"({"code": 4001, "reason": "bye"})").body,
              R"({"conn":1})");
    EXPECT_EQ(testing_support::failureText([&] { a.receive(5s); }), "websocket: close 4001: bye");
    EXPECT_TRUE(run.waitForEvent(
        R"x("event":"closed","conn":1,"reason":"closed by the control API (code 4001)"})x"));
    auto b = Client::open(run.endpointPort(2));
    ASSERT_TRUE(run.waitForEvent(R"("event":"open","conn":2,"endpoint":2,)"
                                 R"("peer":"127.0.0.1:)" +
                                 std::to_string(b.localPort()) + "\"}"));
    EXPECT_EQ(call(port, "POST", "/connections/2/reset").body, R"({"conn":2})");
    EXPECT_TRUE(
        run.waitForEvent(R"("event":"closed","conn":2,"reason":"reset by the control API"})"));
    EXPECT_EQ(call(port, "POST", "/connections/2/reset").status, 404U);

    // An endpoint down refuses openings; up again, it serves on the same port.
    auto const port2 = run.endpointPort(2);
    EXPECT_EQ(call(port, "POST", "/endpoints/2/down").body, R"({"endpoint":2,"up":false})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"endpoint","endpoint":2,"up":false})"));
    EXPECT_NE(testing_support::failureText([&] { testing_support::connectLoopback(port2); }),
              "(no failure)");
    EXPECT_EQ(call(port, "POST", "/endpoints/2/down").status, 409U);
    EXPECT_EQ(call(port, "POST", "/endpoints/2/up").body, R"({"endpoint":2,"up":true})");
    EXPECT_TRUE(run.waitForEvent(R"("event":"endpoint","endpoint":2,"up":true})"));
    EXPECT_EQ(run.endpointPort(2), port2);
    auto c = Client::open(port2);
    EXPECT_EQ(ownAddress(c).size(), 96U);

    EXPECT_EQ(run.process->stop(), 0);
}

// GET /quiet under the real clock: not quiet while a delivery is on its way, answered as soon
// as it has been handed over and written, the server serving other calls meanwhile.
TEST(ControlResources, QuietWaitsForTheNetwork) {
    ControlledRun run({"--latency", "fixed:3000"}); // long enough to be seen on its way
    auto a = Client::open(run.process->port());
    auto const self = ownAddress(a);
    a.send(testing_support::sendRequest(self, "later", '\x00'));
    ASSERT_TRUE(run.waitForEvent(
        R"("event":"send","conn":1,"message":"1.1.1","to":1,"surb":false,"bytes":5})"));
    EXPECT_EQ(call(run.port, "GET", "/quiet?timeout_ms=0").body, R"({"quiet":false,"pending":1})");
    auto waiting = std::async(
        std::launch::async, [&] { return call(run.port, "GET", "/quiet?timeout_ms=60000").body; });
    EXPECT_EQ(call(run.port, "GET", "/network").status, 200U);
    EXPECT_EQ(waiting.get(), R"({"quiet":true})");
    EXPECT_EQ(std::string(a.receive(5s).view()), testing_support::receivedMessage("later"));
    EXPECT_EQ(run.process->stop(), 0);
}

// Faults set on a connection through the API: its next message is written with them, the
// network lists them, and DELETE takes back those that have not applied yet.
TEST(ControlResources, FaultsSetOnAConnectionChangeItsNextMessage) {
    testing_support::Watchdog watchdog(60s, "connection faults");
    ControlledRun run({});
    auto a = Client::open(run.process->port());
    a.send("\x02");
    auto const plain = std::string(a.receive(5s).view());
    ASSERT_EQ(plain.size(), 97U);

    EXPECT_EQ(
        call(run.port, "PUT", "/connections/1/faults", R"({"faults": ["response:tag:9"]})").body,
        R"({"conn":1,"faults":["response:tag:9"]})");
    EXPECT_NE(call(run.port, "GET", "/network").body.find(R"("faults":{"1":["response:tag:9"]})"),
              std::string::npos);
    a.send("\x02");
    EXPECT_EQ(std::string(a.receive(5s).view()), "\x09" + plain.substr(1));
    auto const deadline = Clock::now() + 10s;
    while (run.countEvents("fault") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run.countEvents("fault"), 1U);

    // Set again and cleared before any message: the next one is as it was.
    EXPECT_EQ(
        call(run.port, "PUT", "/connections/1/faults", R"({"faults": ["response:tag:9"]})").status,
        200U);
    EXPECT_EQ(call(run.port, "DELETE", "/connections/1/faults").body, R"({"conn":1,"faults":[]})");
    EXPECT_NE(call(run.port, "GET", "/network").body.find(R"("faults":{}})"), std::string::npos);
    a.send("\x02");
    EXPECT_EQ(std::string(a.receive(5s).view()), plain);
    EXPECT_EQ(call(run.port, "PUT", "/connections/2/faults", R"({"faults": ["duplicate"]})").status,
              404U);
    EXPECT_EQ(run.countEvents("fault"), 1U);
    // Each change that was made is an event: set, set again, cleared; the refused one is none.
    auto const written = Clock::now() + 10s;
    while (run.countEvents("faults") < 3 && Clock::now() < written)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run.countEvents("faults"), 3U);
    EXPECT_EQ(run.process->stop(), 0);
}

// The security rules and bad requests, against the real process: each refused, and nothing
// changed (no event, the model as it was).
TEST(ControlResources, RefusalsChangeNothing) {
    ControlledRun run({"--seed", "5"});
    auto const port = run.port;
    struct Refused {
        std::string name;
        std::string body;
        std::string headers;
        unsigned status;
    };
    for (auto const& c : {
             Refused{"origin", R"({"loss": 50})", "Origin: http://127.0.0.1\r\n", 403},
             Refused{"origin null", R"({"loss": 50})", "Origin: null\r\n", 403},
             Refused{"rebound host", R"({"loss": 50})",
                     "Host: attacker.example:" + std::to_string(port) + "\r\n", 403},
             Refused{"another port", R"({"loss": 50})", "Host: localhost:1\r\n", 403},
             Refused{"form body", R"({"loss": 50})",
                     "Content-Type: application/x-www-form-urlencoded\r\n", 415},
             Refused{"plain text", R"({"loss": 50})", "Content-Type: text/plain\r\n", 415},
             Refused{"bad json", R"({"loss": 50)", "", 400},
             Refused{"unknown field", R"({"loss": 50, "seed": 1})", "", 400},
             Refused{"out of range", R"({"loss": 100.5})", "", 400},
         }) {
        SCOPED_TRACE(c.name);
        auto const answer = call(port, "PUT", "/model", c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.body.rfind("{\"error\":\"", 0), 0U) << answer.body;
    }
    EXPECT_NE(call(port, "GET", "/network")
                  .body.find(R"("model":{"latency":"fixed:0","loss":0,"seed":5})"),
              std::string::npos);
    // The same request, allowed, is the first change the events see.
    EXPECT_EQ(call(port, "PUT", "/model", R"({"loss": 50})", "Host: localhost\r\n").status, 200U);
    EXPECT_TRUE(run.waitForEvent(R"("event":"model","latency":"fixed:0","loss":50,"seed":5})"));
    EXPECT_EQ(run.countEvents("model"), 1U);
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
