// localclient's events for machines (--events), as a child process: the events of scripted
// runs checked against their JSON Schema and against each other, the fates of concurrent
// parties' messages the same in every run, the start-up of 256 endpoints whole every time,
// and addresses derived from --address-seed.
#include "binary/protocol.hpp"
#include "localclient/codec.hpp"
#include "localclient/json_out.hpp"
#include "platform/frame.hpp"
#include "tests/support/event_lines.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::field;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::readLines;
using testing_support::sendRequest;
using Clock = std::chrono::steady_clock;
using namespace localclient;

std::vector<std::string> eventsOf(std::vector<std::string> const& lines, std::string const& kind) {
    std::vector<std::string> out;
    for (auto const& line : lines)
        if (field(line, "event") == kind) out.push_back(line);
    return out;
}

// Waits until the events file satisfies `done`; false when it does not within `limit`.
template <class Done>
bool waitForEvents(std::filesystem::path const& path, Done&& done,
                   std::chrono::milliseconds limit = 20s) {
    auto const deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done(readLines(path))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done(readLines(path));
}

// Whether every message sent or replied so far has ended.
bool allEnded(std::vector<std::string> const& lines) {
    std::set<std::string> started;
    std::set<std::string> ended;
    for (auto const& line : lines) {
        auto const kind = field(line, "event");
        auto const message = field(line, "message");
        if (kind == "send" || kind == "reply") started.insert(message);
        if (kind == "delivered" || kind == "lost" || kind == "dropped" || kind == "error")
            ended.insert(message);
    }
    return std::includes(ended.begin(), ended.end(), started.begin(), started.end());
}

bool containsEvent(std::vector<std::string> const& lines, std::string const& kind,
                   std::string const& message) {
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
        return field(line, "event") == kind && field(line, "message") == message;
    });
}

// The endpoints' ports and addresses, from the listening events.
struct Endpoints {
    std::vector<std::uint16_t> ports;
    std::vector<std::string> addresses;
};
Endpoints endpointsOf(std::vector<std::string> const& lines) {
    Endpoints out;
    for (auto const& line : eventsOf(lines, "listening")) {
        auto const url = field(line, "url");
        out.ports.push_back(static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1))));
        out.addresses.push_back(localclient::parseHexAddress(field(line, "address")).value_or(""));
    }
    return out;
}

// The reason the event checker cannot run here, or nothing.
std::optional<std::string> checkerMissing() {
    auto const result =
        testing_support::runProcess("/usr/bin/python3", {"-c", "import jsonschema"});
    if (result.exitStatus == 0) return std::nullopt;
    return "python3 with jsonschema is not installed (scripts/setup installs python3-jsonschema)";
}

testing_support::ProcessResult checkEvents(std::filesystem::path const& events,
                                           std::string const& expected) {
    std::vector<std::string> arguments{CHECK_EVENTS, events.string(), EVENTS_SCHEMA};
    if (!expected.empty()) arguments.insert(arguments.end(), {"--expect", expected});
    return testing_support::runProcess("/usr/bin/python3", arguments);
}

// A localclient with --events into a file of a temporary directory.
struct EventsRun {
    explicit EventsRun(std::vector<std::string> arguments)
        : process(LOCALCLIENT_PATH, LocalClientLaunch{withEvents(arguments, path())}) {
        // The events have a writer of their own: the listening line on the log says nothing of
        // how many listening events are out yet; ready comes after all of them.
        auto const count = endpointCount(arguments);
        EXPECT_TRUE(waitForEvents(path(), [](auto const& lines) {
            return !eventsOf(lines, "ready").empty();
        })) << process.log();
        endpoints = endpointsOf(readLines(path()));
        EXPECT_EQ(endpoints.ports.size(), count);
    }
    // The value of --endpoints among `arguments` (1 when absent).
    static std::size_t endpointCount(std::vector<std::string> const& arguments) {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "--endpoints") return std::stoul(arguments[i + 1]);
        return 1;
    }
    std::filesystem::path path() const { return directory.path() / "events.jsonl"; }
    static std::vector<std::string> withEvents(std::vector<std::string> arguments,
                                               std::filesystem::path const& path) {
        arguments.insert(arguments.end(), {"--events", path.string()});
        return arguments;
    }
    Client open(std::size_t k, testing_support::SocketBuffers buffers = {}) {
        return Client::open(endpoints.ports.at(k - 1), buffers);
    }
    std::string const& address(std::size_t k) const { return endpoints.addresses.at(k - 1); }
    std::vector<std::string> lines() const { return readLines(path()); }

    testing_support::TemporaryDirectory directory; // before the process: it holds the file
    LocalClientProcess process;
    Endpoints endpoints;
};

// A model given as it is by default (--loss 0) has its `model` event, as it has its start-up
// line; none is given, none is said.
TEST(ModelEvent, NamesAModelWheneverOneIsGiven) {
    for (auto const& [arguments, models] :
         {std::pair{std::vector<std::string>{"--loss", "0"}, 1U}, {{}, 0U}}) {
        SCOPED_TRACE(arguments.empty() ? "no model" : "--loss 0");
        EventsRun run(arguments);
        EXPECT_EQ(run.process.stop(), 0);
        auto const model = eventsOf(run.lines(), "model");
        ASSERT_EQ(model.size(), models);
        if (models == 1) {
            EXPECT_EQ(field(model[0], "loss"), "0");
        }
    }
}

// A scripted run of three endpoints meant to end messages in every way its model allows; the
// checker holds its events to the schema and to each other, and to the kinds named.
struct ScriptedRun {
    std::string name;
    std::vector<std::string> model;
    std::string expected; // the kinds of event the run must have
    bool deliversSoon;    // every delivery ends within the run
};

class EventsOfAScriptedRun : public testing::TestWithParam<ScriptedRun> {};

TEST_P(EventsOfAScriptedRun, MatchTheSchemaAndEachOther) {
    if (auto const missing = checkerMissing()) GTEST_SKIP() << *missing;
    testing_support::Watchdog watchdog(90s, "scripted events");
    auto const& c = GetParam();
    auto arguments = c.model;
    arguments.insert(arguments.end(), {"--endpoints", "3", "--trace"});
    EventsRun run(arguments);
    ASSERT_EQ(run.endpoints.ports.size(), 3U) << run.process.log();

    auto a = run.open(1);  // 1.1.K
    auto b = run.open(2);  // 2.1.K
    auto b2 = run.open(2); // 2.2.K: every message to endpoint 2 goes to both
    auto gone = run.open(1);
    constexpr int toB = 12;
    for (int i = 0; i < toB; ++i)
        a.send(sendRequest(run.address(2), "to b " + std::to_string(i), '\x01'));
    a.send(sendRequest(std::string(96, '\x11'), "to nobody", '\x00')); // error 1.1.13
    a.send("\x07");                                                    // error, no id
    for (int i = 0; i < 3; ++i)                                        // endpoint 3 has no one
        a.send(sendRequest(run.address(3), "to endpoint 3", '\x00'));
    // A connection that goes while its own message is on its way.
    gone.send(sendRequest(run.address(1), "to myself", '\x00'));
    ASSERT_TRUE(waitForEvents(run.path(), [](auto const& lines) {
        return containsEvent(lines, "send", "1.2.1");
    })) << run.process.log();
    { auto closing = std::move(gone); }
    if (c.deliversSoon) {
        std::string const raw(b.receive(10s).view());
        auto const received = protocol::parseReceived(raw);
        ASSERT_TRUE(received.replySURB);
        b.send(testing_support::replyRequest(*received.replySURB, "thanks"));
    }
    b.send(testing_support::replyRequest(std::string(32, '\x22'), "through nothing"));
    ASSERT_TRUE(waitForEvents(run.path(),
                              [&](auto const& lines) {
                                  return eventsOf(lines, "error").size() == 3 &&
                                         containsEvent(lines, "send", "1.1.16") &&
                                         (!c.deliversSoon || allEnded(lines));
                              }))
        << run.process.log() << [&] {
               std::string all;
               for (auto const& l : run.lines())
                   all += l + "\n";
               return all;
           }();
    EXPECT_EQ(run.process.stop(), 0);

    auto const checked = checkEvents(run.path(), c.expected);
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    auto const lines = run.lines();
    // Errors: one answers a send that has an id, the other two none.
    auto const errors = eventsOf(lines, "error");
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_EQ(field(errors[0], "message"), "1.1.13");
    EXPECT_EQ(field(errors[0], "text"), "unknown recipient address");
    EXPECT_EQ(field(errors[1], "message"), "");
    EXPECT_EQ(field(errors[2], "text"), "unknown reply SURB");
    for (auto const& line : eventsOf(lines, "send"))
        if (field(line, "message") == "1.1.13") {
            EXPECT_EQ(field(line, "to"), "null") << line;
        }
    // A copy for each of endpoint 2's connections, never one for endpoint 1's.
    for (auto const& line : eventsOf(lines, "delivered")) {
        auto const message = field(line, "message");
        if (message.back() == 'r' || message.rfind("1.1.", 0) != 0) continue;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](auto const& l) {
                                    return field(l, "event") == "delivered" &&
                                           field(l, "message") == message;
                                }),
                  2)
            << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, EventsOfAScriptedRun,
    testing::Values(
        ScriptedRun{"ShortDelaysAndLoss",
                    {"--latency", "uniform:0,40", "--loss", "30", "--seed", "9"},
                    "listening,model,ready,open,closed,send,reply,delivered,lost,dropped,error",
                    true},
        ScriptedRun{"DelaysLongerThanTheRun",
                    {"--latency", "fixed:600000"},
                    "listening,model,ready,open,closed,send,dropped,error,pending",
                    false}),
    [](testing::TestParamInfo<ScriptedRun> const& info) { return info.param.name; });

// A copy is delivered when it joins its connection's queue. A client that sends to its own
// address and never reads, under a budget of 1 MiB and a bound it never reaches, fills the
// budget with what waits for it; the copy that finds the budget's rest taken is refused (the
// connection is closed with 1013): it ends in `dropped`, naming the budget and the connection,
// before the connection's `closed`, and never in `delivered`; every send still ends once.
TEST(EventFates, ACopyTheBudgetRefusesIsDroppedNotDelivered) {
    if (auto const missing = checkerMissing()) GTEST_SKIP() << *missing;
    testing_support::Watchdog watchdog(90s, "refused copy");
    EventsRun run({"--max-memory", "1M", "--max-connections", "4", "--max-queue", "1G"});
    auto flooder = run.open(1, {.receive = 4096});
    try {
        for (int i = 0; i < 2000; ++i)
            flooder.send(sendRequest(run.address(1), std::string(3000, 'm'), '\x00'), 5s);
    } catch (...) {
        // Closed by the server, as it must be.
    }
    ASSERT_TRUE(waitForEvents(run.path(), [](auto const& lines) {
        return !eventsOf(lines, "closed").empty() && allEnded(lines);
    })) << run.process.log();
    EXPECT_EQ(run.process.stop(), 0);
    auto const checked = checkEvents(run.path(), "dropped");
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    auto const lines = run.lines();
    auto const closed = eventsOf(lines, "closed");
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_NE(field(closed[0], "reason").find("with messages waiting"), std::string::npos)
        << closed[0];
    auto const dropped = eventsOf(lines, "dropped");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(field(dropped[0], "reason"), "out of memory budget (--max-memory 1048576 bytes)");
    EXPECT_EQ(field(dropped[0], "conn"), field(closed[0], "conn"));
    EXPECT_FALSE(containsEvent(lines, "delivered", field(dropped[0], "message")));
    EXPECT_LT(std::find(lines.begin(), lines.end(), dropped[0]),
              std::find(lines.begin(), lines.end(), closed[0]));
}

// The checker itself finds what breaks the rules: each of these files has one fault.
struct BrokenEvents {
    std::string name;
    std::string lines;
    std::string fault; // words of the fault it reports
};

class EventChecker : public testing::TestWithParam<BrokenEvents> {};

std::string const start =
    R"({"t":0.000010,"event":"listening","endpoint":1,"url":"ws://127.0.0.1:1977","address":")" +
    std::string(192, 'a') + "\"}\n" +
    R"({"t":0.000020,"event":"ready","endpoints":1})"
    "\n"
    R"({"t":0.100000,"event":"open","conn":1,"endpoint":1,"peer":"127.0.0.1:5000"})"
    "\n"
    R"({"t":0.200000,"event":"send","conn":1,"message":"1.1.1","to":1,"surb":true,"bytes":3})"
    "\n";

TEST_P(EventChecker, FindsTheFault) {
    if (auto const missing = checkerMissing()) GTEST_SKIP() << *missing;
    testing_support::TemporaryDirectory directory;
    auto const path = directory.path() / "events.jsonl";
    std::ofstream(path) << start << GetParam().lines;
    auto const checked = checkEvents(path, "");
    EXPECT_EQ(checked.exitStatus, 1) << checked.out;
    EXPECT_NE(checked.out.find(GetParam().fault), std::string::npos) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EventChecker,
    testing::Values(
        BrokenEvents{"NeverEnds", "", "message 1.1.1 never ends"},
        BrokenEvents{"ReadyAfterAConnection",
                     R"({"t":0.3,"event":"ready","endpoints":1})"
                     "\n",
                     "ready twice"},
        BrokenEvents{"EndsTwice",
                     R"({"t":0.3,"event":"lost","message":"1.1.1","reason":"drawn"})"
                     "\n"
                     R"({"t":0.4,"event":"pending","message":"1.1.1","due_in_ms":5.000})"
                     "\n",
                     "ends more than once"},
        BrokenEvents{"TimeGoesBack",
                     R"({"t":0.100000,"event":"lost","message":"1.1.1","reason":"drawn"})"
                     "\n",
                     "after 0.2"},
        BrokenEvents{"NotInTheSchema",
                     R"({"t":0.300000,"event":"lost","message":"1.1.1","why":"x"})"
                     "\n",
                     "not valid under any of the given schemas"},
        BrokenEvents{"ReplyThroughNothing",
                     R"({"t":0.300000,"event":"lost","message":"1.1.1","reason":"drawn"})"
                     "\n"
                     R"({"t":0.400000,"event":"reply","conn":1,"message":"1.1.2r","bytes":1})"
                     "\n"
                     R"({"t":0.500000,"event":"lost","message":"1.1.2r","reason":"drawn"})"
                     "\n",
                     "through no SURB"},
        BrokenEvents{
            "DeliveredToAClosedConnection",
            R"({"t":0.300000,"event":"closed","conn":1,"reason":"by the client"})"
            "\n"
            R"({"t":0.400000,"event":"delivered","message":"1.1.1","conn":1,"delay_ms":0.000})"
            "\n",
            "which is not open"}),
    [](testing::TestParamInfo<BrokenEvents> const& info) { return info.param.name; });

// Three parties send concurrently, each from its own endpoint, starting in a shuffled order
// and pausing at random between messages: the interleaving differs from run to run, the fate
// of every message (lost, or its delay) does not.
TEST(EventFates, AreTheSameInEveryRunWhateverTheInterleaving) {
    testing_support::Watchdog watchdog(120s, "fates across runs");
    constexpr int parties = 3;
    constexpr int perParty = 12;
    std::random_device entropy;
    std::vector<std::map<std::string, std::string>> runs;
    for (int round = 0; round < 3; ++round) {
        EventsRun run(
            {"--endpoints", "3", "--latency", "uniform:0,30", "--loss", "30", "--seed", "11"});
        ASSERT_EQ(run.endpoints.ports.size(), 3U) << run.process.log();
        std::vector<int> order{0, 1, 2};
        std::mt19937 random(entropy());
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::optional<Client>> clients(parties);
        std::vector<std::string> failures(parties);
        // Each party opens its connection first, in the shuffled order, so that each one is
        // the first on its endpoint (C = 1) whatever the order.
        for (int p : order)
            clients[p].emplace(run.open(p + 1));
        std::vector<std::thread> threads;
        for (int p : order) {
            auto const pauses = random();
            threads.emplace_back([&, p, pauses] {
                std::mt19937 pause(pauses);
                failures[p] = testing_support::failureText([&] {
                    for (int i = 0; i < perParty; ++i) {
                        std::this_thread::sleep_for(std::chrono::microseconds(pause() % 3000));
                        auto const to = (p + i) % parties + 1; // its own endpoint among them
                        std::string const text = std::to_string(i);
                        clients[p]->send(sendRequest(run.address(to), text, '\x00'));
                    }
                });
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (auto const& failure : failures)
            EXPECT_EQ(failure, "(no failure)");
        ASSERT_TRUE(waitForEvents(run.path(), [&](auto const& lines) {
            return eventsOf(lines, "send").size() == parties * perParty && allEnded(lines);
        })) << run.process.log();
        EXPECT_EQ(run.process.stop(), 0);
        std::map<std::string, std::string> fates;
        for (auto const& line : run.lines()) {
            auto const kind = field(line, "event");
            if (kind == "lost") fates[field(line, "message")] = "lost";
            if (kind == "delivered")
                fates[field(line, "message")] = "in " + field(line, "delay_ms") + " ms";
        }
        EXPECT_EQ(fates.size(), std::size_t{parties * perParty});
        runs.push_back(fates);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    auto const lost = std::count_if(runs[0].begin(), runs[0].end(),
                                    [](auto const& fate) { return fate.second == "lost"; });
    EXPECT_GT(lost, 0) << "the loss rate takes some";
    EXPECT_LT(lost, parties * perParty) << "and leaves some";
}

// The 101 answer names the connection's number (the `conn` of its events) and the prefix E.C of
// its messages' ids, so a client knows the id of its K-th send, E.C.K, before it sends. The
// connections here open one after the other, so their prefixes are fixed: 1.1, 2.1, 2.2, 1.2.
TEST(OpeningAnswer, NamesTheConnectionAndTheIdsOfItsMessages) {
    testing_support::Watchdog watchdog(60s, "opening answer");
    EventsRun run({"--endpoints", "2"});
    ASSERT_EQ(run.endpoints.ports.size(), 2U) << run.process.log();
    struct Party {
        std::size_t endpoint;
        std::string prefix; // expected
        int sends;
        testing_support::RawConnection connection;
        std::string conn; // from the answer
        std::string prefixGiven;
    };
    std::vector<Party> parties;
    for (auto const& [endpoint, prefix, sends] :
         {std::tuple{1U, "1.1", 2}, {2U, "2.1", 1}, {2U, "2.2", 3}, {1U, "1.2", 1}}) {
        parties.push_back(Party{endpoint,
                                prefix,
                                sends,
                                testing_support::RawConnection(run.endpoints.ports[endpoint - 1]),
                                {},
                                {}});
    }
    std::regex const connection("\r\nLocalclient-Connection: ([0-9]+)\r\n");
    std::regex const prefix("\r\nLocalclient-Id-Prefix: ([0-9]+\\.[0-9]+)\r\n");
    for (auto& party : parties) {
        std::string answer;
        ASSERT_TRUE(party.connection.open(run.endpoints.ports[party.endpoint - 1], &answer))
            << answer;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(answer, match, connection)) << answer;
        party.conn = match[1];
        ASSERT_TRUE(std::regex_search(answer, match, prefix)) << answer;
        party.prefixGiven = match[1];
        EXPECT_EQ(party.prefixGiven, party.prefix) << answer;
    }
    int total = 0;
    for (auto& party : parties) {
        for (int k = 0; k < party.sends; ++k, ++total)
            ASSERT_TRUE(party.connection.send(testing_support::clientFrame(
                platform::opBinary, sendRequest(run.address(party.endpoint), "x", '\x00'))));
    }
    ASSERT_TRUE(waitForEvents(run.path(), [&](auto const& lines) {
        return eventsOf(lines, "send").size() == static_cast<std::size_t>(total);
    })) << run.process.log();
    auto const lines = run.lines();
    for (auto const& party : parties) {
        SCOPED_TRACE("conn " + party.conn);
        std::vector<std::string> opened;
        for (auto const& line : eventsOf(lines, "open"))
            if (field(line, "conn") == party.conn) opened.push_back(field(line, "endpoint"));
        EXPECT_EQ(opened, std::vector<std::string>{std::to_string(party.endpoint)});
        std::vector<std::string> ids;
        for (auto const& line : eventsOf(lines, "send"))
            if (field(line, "conn") == party.conn) ids.push_back(field(line, "message"));
        std::vector<std::string> expected;
        for (int k = 1; k <= party.sends; ++k)
            expected.push_back(party.prefixGiven + "." + std::to_string(k));
        EXPECT_EQ(ids, expected);
    }
    EXPECT_EQ(run.process.stop(), 0);
}

// The listening lines and events of 256 endpoints come out whole on every start, before any
// connection is served, even when standard error is a pipe that is read only later.
struct StartUp {
    std::string name;
    testing_support::ErrorOutput errorOutput;
    int starts;
};

class StartUpOf256Endpoints : public testing::TestWithParam<StartUp> {};

TEST_P(StartUpOf256Endpoints, IsWholeEveryTime) {
    testing_support::Watchdog watchdog(110s, "256 endpoints"); // inside ctest's 120 s
    auto const& c = GetParam();
    for (int start = 0; start < c.starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        testing_support::TemporaryDirectory directory;
        auto const events = directory.path() / "events.jsonl";
        LocalClientLaunch launch{{"--endpoints", "256", "--events", events.string()}};
        launch.errorOutput = c.errorOutput;
        LocalClientProcess process(LOCALCLIENT_PATH, launch);
        std::string log;
        auto const deadline = Clock::now() + 30s;
        while (Clock::now() < deadline &&
               log.find("(endpoint 256, address ") == std::string::npos) {
            if (c.errorOutput == testing_support::ErrorOutput::unreadPipe) {
                std::this_thread::sleep_for(20ms); // the pipe fills; the server waits
                process.drainErrorPipe();
            } else {
                std::this_thread::sleep_for(5ms);
            }
            log = process.log();
        }
        EXPECT_EQ(testing_support::linesContaining(log, "localclient: listening on ").size(), 256U)
            << log;
        EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
        // The events are written whole by then too, if not necessarily out yet: ready last.
        ASSERT_TRUE(waitForEvents(
            events, [](auto const& lines) { return !eventsOf(lines, "ready").empty(); }));
        auto const lines = readLines(events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(field(lines.back(), "event"), "ready") << lines.back();
        EXPECT_EQ(field(lines.back(), "endpoints"), "256") << lines.back();
        auto const endpoints = endpointsOf(readLines(events));
        EXPECT_EQ(endpoints.ports.size(), 256U);
        EXPECT_EQ(
            std::set<std::string>(endpoints.addresses.begin(), endpoints.addresses.end()).size(),
            256U);
        // The last endpoint serves.
        auto client = Client::open(endpoints.ports.back());
        client.send("\x02");
        EXPECT_EQ(std::string(client.receive(5s).view()),
                  testing_support::selfAddressResponse(endpoints.addresses.back()));
        EXPECT_EQ(process.stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StartUpOf256Endpoints,
    testing::Values(StartUp{"ToAFile", testing_support::ErrorOutput::file, 12},
                    StartUp{"ToAPipeReadLate", testing_support::ErrorOutput::unreadPipe, 3}),
    [](testing::TestParamInfo<StartUp> const& info) { return info.param.name; });

// --address-seed: the same addresses in every run with the same seed, distinct per endpoint,
// others for another seed; the SURBs stay unguessable.
TEST(AddressSeed, GivesTheSameDistinctAddressesEveryRunAndLeavesSurbsRandom) {
    testing_support::Watchdog watchdog(60s, "address seed");
    struct Seen {
        std::vector<std::string> addresses;
        std::string surb;
    };
    auto const runWith = [](std::string const& seed) {
        EventsRun run({"--endpoints", "4", "--address-seed", seed, "--seed", "1"});
        Seen seen{run.endpoints.addresses, {}};
        auto client = run.open(3);
        client.send("\x02");
        EXPECT_EQ(std::string(client.receive(5s).view()),
                  testing_support::selfAddressResponse(run.address(3)));
        client.send(sendRequest(run.address(3), "surb please", '\x01'));
        auto const raw = std::string(client.receive(5s).view());
        seen.surb = std::string(protocol::parseReceived(raw).replySURB.value_or(""));
        EXPECT_EQ(run.process.stop(), 0);
        return seen;
    };
    auto const first = runWith("42");
    auto const again = runWith("42");
    auto const other = runWith("43");
    ASSERT_EQ(first.addresses.size(), 4U);
    EXPECT_EQ(first.addresses, again.addresses);
    EXPECT_EQ(std::set<std::string>(first.addresses.begin(), first.addresses.end()).size(), 4U);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NE(first.addresses[k], other.addresses[k]) << "endpoint " << k + 1;
    EXPECT_EQ(first.surb.size(), 32U);
    EXPECT_NE(first.surb, again.surb) << "a SURB must not follow from the seeds";
}

} // namespace

namespace {

// An events output that stops taking them costs events, never the server: what is not written
// is counted and said on the log, and with what was written it makes up every event.
TEST(EventsOutput, ThatDoesNotKeepUpLosesEventsCountedNeverSilently) {
    testing_support::Watchdog watchdog(90s, "events into a full pipe");
    testing_support::TemporaryDirectory directory;
    auto const fifo = directory.path() / "events";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open, never read until the end: the pipe fills, then the queue.
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    LocalClientProcess process(
        LOCALCLIENT_PATH, LocalClientLaunch{{"--events", fifo.string(), "--events-queue", "1K"}});
    constexpr int sends = 800;
    {
        auto client = Client::open(process.port());
        std::string const self = [&] {
            client.send("\x02");
            return std::string(client.receive(5s).view()).substr(1);
        }();
        for (int i = 0; i < sends; ++i) {
            client.send(sendRequest(self, "to myself", '\x00'));
            client.receive(5s);
        }
    }
    ASSERT_TRUE(process.waitForLog("] closed: by the client\n", 5s));
    EXPECT_EQ(process.stop(), 0);
    std::string written;
    char chunk[65536];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<std::size_t>(n));
    ::close(reader);
    // Said once writing works again, and at the end for the rest: every notice counts.
    auto const log = process.log();
    std::regex const notice(
        R"(localclient: (\d+) events? dropped \(the events output was not taking them\))");
    std::size_t dropped = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), notice), end; it != end; ++it)
        dropped += std::stoul((*it)[1]);
    EXPECT_GT(dropped, 0U) << log;
    auto const lines = static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n'));
    EXPECT_EQ(written.back(), '\n') << "whole lines only";
    // listening, ready, open, a send and its delivery per message, closed.
    EXPECT_EQ(lines + dropped, std::size_t{3 + 2 * sends + 1}) << log;
    EXPECT_GT(lines, 0U);
}

// An events file that cannot be opened is said at start, and nothing listens.
TEST(EventsOutput, ThatCannotBeOpenedIsAClearFailure) {
    testing_support::TemporaryDirectory directory;
    auto const path = (directory.path() / "no such folder" / "events").string();
    auto const result =
        testing_support::runProcess(LOCALCLIENT_PATH, {"--port", "0", "--events", path});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "localclient: cannot open --events " + path + ": No such file or directory\n");
}

// What goes into an event's strings stays one valid JSON string, whatever the bytes.
TEST(Events, StringsAreValidJsonWhateverTheirBytes) {
    struct Case {
        std::string name;
        std::string text;
        std::string json;
    };
    std::vector<Case> const cases{
        {"plain", "by the client", "\"by the client\""},
        {"quotes_and_backslashes", "say \"\\\"", "\"say \\\"\\\\\\\"\""},
        {"control_bytes", std::string("a\n\t\0b\x7f", 6), "\"a\\u000a\\u0009\\u0000b\\u007f\""},
        {"utf8_passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"lone_continuation", "a\x80z", "\"a\\ufffdz\""},
        {"cut_sequence", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
        {"not_a_lead", "\xc0\xaf\xff", "\"\\ufffd\\ufffd\\ufffd\""},
        // Well-formed only: no overlong form, no surrogate, nothing above U+10FFFF; each byte
        // of a sequence that is not one is replaced, and the next one looked at.
        {"overlong_three", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"overlong_four", "\xf0\x82\x82\xac", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"above_u10ffff", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"edges_pass", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80",
         "\"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80\""},
    };
    for (auto const& c : cases) {
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.name;
    }
    EXPECT_EQ(jsonMilliseconds(std::chrono::microseconds(106631)), "106.631");
    EXPECT_EQ(jsonMilliseconds(std::chrono::nanoseconds(20686600)), "20.687") << "rounded";
    EXPECT_EQ(jsonMilliseconds(std::chrono::nanoseconds(499)), "0.000");
    EXPECT_EQ(jsonMilliseconds(std::chrono::hours(24)), "86400000.000");
}

} // namespace
