// localclient as a network of several endpoints, as a child process, through real WebSocket
// connections: who receives what, where replies through SURBs go, what latency and loss do,
// and how pending deliveries end.
#include "binary/protocol.hpp"
#include "localclient/codec.hpp"
#include "localclient/server.hpp"
#include "localclient/surb_registry.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::errorResponse;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::receivedMessage;
using testing_support::replyRequest;
using testing_support::selfAddressResponse;
using testing_support::sendRequest;
using Clock = std::chrono::steady_clock;

// A localclient of several endpoints with the ports and addresses its listening lines name.
struct Network {
    explicit Network(std::vector<std::string> arguments, std::size_t endpoints = 3)
        : process(LOCALCLIENT_PATH, LocalClientLaunch{withEndpoints(arguments, endpoints)}) {
        process.waitForLog("(endpoint " + std::to_string(endpoints) + ", address ", 5s);
        std::regex const line(R"(listening on ws://127\.0\.0\.1:(\d+) \(endpoint (\d+), )"
                              R"(address ([0-9a-f]{192})\))");
        auto const log = process.log();
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            ports.push_back(static_cast<std::uint16_t>(std::stoul((*it)[1])));
            addresses.push_back(*localclient::parseHexAddress((*it)[3].str()));
        }
        EXPECT_EQ(ports.size(), endpoints) << log;
    }

    static std::vector<std::string> withEndpoints(std::vector<std::string> arguments,
                                                  std::size_t endpoints) {
        arguments.insert(arguments.end(), {"--endpoints", std::to_string(endpoints), "--trace"});
        return arguments;
    }

    // A connection to endpoint k (from 1).
    Client open(std::size_t k) { return Client::open(ports.at(k - 1)); }
    std::string const& address(std::size_t k) const { return addresses.at(k - 1); }
    std::uint64_t id(Client const& client) {
        return process.connectionId(client.localPort(), 5s).value_or(0);
    }

    LocalClientProcess process;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> addresses;
};

std::string receiveFrom(Client& client) {
    std::string received;
    auto const failure =
        testing_support::failureText([&] { received = std::string(client.receive(5s).view()); });
    EXPECT_EQ(failure, "(no failure)");
    return received;
}

std::string request(Client& client, std::string_view message) {
    client.send(message);
    return receiveFrom(client);
}

// The connection is served and had nothing else waiting for it: the answer to a self-address
// request is the next thing that arrives.
void expectNothingElse(Client& client, std::string const& ownAddress) {
    EXPECT_FALSE(client.readable(200ms)) << "a message arrived that was for someone else";
    EXPECT_EQ(request(client, protocol::selfAddressRequest), selfAddressResponse(ownAddress));
}

std::string surbOf(std::string const& received) {
    auto const parsed = protocol::parseReceived(received);
    return parsed.replySURB ? std::string(*parsed.replySURB) : std::string();
}

struct Scenario {
    std::string name;
    std::function<void(Network&)> run;
};

std::vector<Scenario> scenarios() {
    std::string const file = testing_support::patterned(5000);
    return {
        {"AToBWithoutSurb",
         [file](Network& net) {
             auto a = net.open(1);
             auto b = net.open(2);
             a.send(sendRequest(net.address(2), file, '\x00'));
             EXPECT_EQ(receiveFrom(b), receivedMessage(file));
             expectNothingElse(a, net.address(1)); // the sender gets no answer
             expectNothingElse(b, net.address(2));
         }},
        {"BRepliesThroughTheSurbToAAndNoOneElse",
         [file](Network& net) {
             auto a = net.open(1);
             auto c = net.open(1);
             auto b = net.open(2);
             auto d = net.open(3);
             a.send(sendRequest(net.address(2), file, '\x01'));
             auto const received = receiveFrom(b);
             auto const surb = surbOf(received);
             ASSERT_EQ(surb.size(), localclient::surbLength);
             EXPECT_EQ(received, receivedMessage(file, surb));
             b.send(replyRequest(surb, "thanks"));
             EXPECT_EQ(receiveFrom(a), receivedMessage("thanks"));
             expectNothingElse(b, net.address(2)); // the replier gets no answer
             expectNothingElse(c, net.address(1));
             expectNothingElse(d, net.address(3));
             expectNothingElse(a, net.address(1));
         }},
        {"ASurbUsedTwice",
         [](Network& net) {
             auto a = net.open(1);
             auto b = net.open(2);
             a.send(sendRequest(net.address(2), "x", '\x01'));
             auto const surb = surbOf(receiveFrom(b));
             b.send(replyRequest(surb, "first"));
             EXPECT_EQ(receiveFrom(a), receivedMessage("first"));
             EXPECT_EQ(request(b, replyRequest(surb, "second")),
                       errorResponse(localclient::unknownSurbText));
             expectNothingElse(a, net.address(1));
         }},
        {"ASurbUsedAfterASenderClosed",
         [](Network& net) {
             auto b = net.open(2);
             std::string surb;
             std::uint64_t id = 0;
             {
                 auto a = net.open(1);
                 id = net.id(a);
                 a.send(sendRequest(net.address(2), "x", '\x01'));
                 surb = surbOf(receiveFrom(b));
             }
             EXPECT_NE(net.process.closedLine(id, 5s), "");
             EXPECT_EQ(request(b, replyRequest(surb, "late")),
                       errorResponse(localclient::unknownSurbText));
         }},
        {"ASurbUsedByAThirdParty",
         [](Network& net) {
             auto a = net.open(1);
             auto b = net.open(2);
             auto c = net.open(3);
             a.send(sendRequest(net.address(2), "x", '\x01'));
             auto const surb = surbOf(receiveFrom(b));
             c.send(replyRequest(surb, "from c")); // whoever holds a SURB may use it, once
             EXPECT_EQ(receiveFrom(a), receivedMessage("from c"));
             EXPECT_EQ(request(b, replyRequest(surb, "from b")),
                       errorResponse(localclient::unknownSurbText));
             expectNothingElse(c, net.address(3));
         }},
        {"AMessageToAnEndpointWithNoConnection",
         [](Network& net) {
             auto a = net.open(1);
             auto const id = net.id(a);
             a.send(sendRequest(net.address(3), "nobody", '\x01'));
             expectNothingElse(a, net.address(1));
             EXPECT_TRUE(net.process.waitForLog("[endpoint 3] message 1.1.1 from conn " +
                                                    std::to_string(id) +
                                                    " dropped: no connection open on the "
                                                    "endpoint\n",
                                                5s))
                 << net.process.log();
             auto late = net.open(3);
             expectNothingElse(late, net.address(3)); // dropped, not kept for later
         }},
        {"AnEndpointWithTwoConnectionsBothReceiveAndTheFirstReplyWins",
         [file](Network& net) {
             auto a = net.open(1);
             auto b1 = net.open(2);
             auto b2 = net.open(2);
             a.send(sendRequest(net.address(2), file, '\x01'));
             auto const first = receiveFrom(b1);
             auto const second = receiveFrom(b2);
             EXPECT_EQ(first, second);
             auto const surb = surbOf(first);
             EXPECT_EQ(first, receivedMessage(file, surb));
             b2.send(replyRequest(surb, "b2 was first"));
             EXPECT_EQ(receiveFrom(a), receivedMessage("b2 was first"));
             EXPECT_EQ(request(b1, replyRequest(surb, "b1")),
                       errorResponse(localclient::unknownSurbText));
             expectNothingElse(a, net.address(1));
         }},
        {"SelfSendsOnTwoConnectionsOfOneEndpointAreKeptApart",
         [](Network& net) {
             auto a1 = net.open(1);
             auto a2 = net.open(1);
             a1.send(sendRequest(net.address(1), "for a1", '\x00'));
             a2.send(sendRequest(net.address(1), "for a2", '\x00'));
             EXPECT_EQ(receiveFrom(a2), receivedMessage("for a2"));
             EXPECT_EQ(receiveFrom(a1), receivedMessage("for a1"));
             expectNothingElse(a1, net.address(1));
             expectNothingElse(a2, net.address(1));
         }},
        {"AnUnknownAddress",
         [](Network& net) {
             auto a = net.open(1);
             std::string unknown = net.address(2);
             unknown[0] ^= 1;
             EXPECT_EQ(request(a, sendRequest(unknown, "x", '\x01')),
                       errorResponse(localclient::unknownRecipientText));
         }},
    };
}

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class NetworkScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(NetworkScenario, DeliversAsTheRoutingRulesSay) {
    testing_support::Watchdog watchdog(60s, GetParam().name);
    Network net({});
    ASSERT_EQ(net.ports.size(), 3U);
    GetParam().run(net);
    EXPECT_EQ(net.process.stop(), 0) << net.process.log();
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkScenario, ::testing::ValuesIn(scenarios()),
                         [](auto const& info) { return info.param.name; });

std::string numbered(int i) {
    return "message " + std::to_string(i);
}

TEST(NetworkLatency, RandomDelaysReorderAndTheSeedIsLogged) {
    testing_support::Watchdog watchdog(60s, "reordering");
    Network net({"--latency", "uniform:0,100", "--seed", "1"}, 2);
    EXPECT_TRUE(net.process.waitForLog(
        "localclient: network model: latency uniform:0,100 ms, loss 0%, seed 1\n", 5s));
    EXPECT_EQ(net.process.log().find("e+"), std::string::npos) << "a figure that --latency refuses";
    auto a = net.open(1);
    auto b = net.open(2);
    constexpr int count = 30;
    for (int i = 0; i < count; ++i)
        a.send(sendRequest(net.address(2), numbered(i), '\x00'));
    std::vector<std::string> arrived;
    for (int i = 0; i < count; ++i)
        arrived.push_back(std::string(protocol::parseReceived(receiveFrom(b)).message));
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i)
        sent.push_back(numbered(i));
    EXPECT_NE(arrived, sent) << "no message overtook another";
    std::sort(arrived.begin(), arrived.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(arrived, sent) << "every message arrives once";
    // The log has a writer of its own: the line may follow the messages.
    EXPECT_TRUE(net.process.waitForLog("] delivery 1.1.1 to endpoint 2 in ", 5s))
        << net.process.log();
}

TEST(NetworkLatency, LostSelfSendsAreNotAnsweredAndTheNextRequestIsRead) {
    testing_support::Watchdog watchdog(60s, "loss");
    Network net({"--loss", "100", "--seed", "5"}, 2);
    auto a = net.open(1);
    auto b = net.open(2);
    a.send(sendRequest(net.address(1), "to myself", '\x01'));
    a.send(sendRequest(net.address(2), "to b", '\x00'));
    expectNothingElse(a, net.address(1));
    expectNothingElse(b, net.address(2));
    EXPECT_TRUE(net.process.waitForLog("] delivery 1.1.1 to own lost (--loss 100%)\n", 5s))
        << net.process.log();
    EXPECT_TRUE(net.process.waitForLog("] delivery 1.1.2 to endpoint 2 lost (--loss 100%)\n", 5s))
        << net.process.log();
}

TEST(NetworkLatency, SigtermWithDeliveriesPendingExitsAtOnce) {
    testing_support::Watchdog watchdog(60s, "SIGTERM");
    // Deliveries due in a day, the longest latency there is: a server that stops only when
    // they are due is still running when stop() kills it (after 10 s), and its status says so.
    Network net({"--latency", "fixed:86400000"}, 2);
    auto a = net.open(1);
    auto b = net.open(2);
    a.send(sendRequest(net.address(2), "tomorrow", '\x01'));
    a.send(sendRequest(net.address(1), "to myself tomorrow", '\x01'));
    EXPECT_TRUE(net.process.waitForLog("] delivery 1.1.2 to own in 86400000.000 ms\n",
                                       testing_support::scaled(20000ms)));
    EXPECT_EQ(net.process.stop(), 0)
        << "not 0: killed (137) as it waited for the deliveries due in a day, or it crashed";
}

// A connection that waits for its own delayed answer is still watched: when it goes, it is
// noticed at once, its place under the cap and the memory of its pending answer come back.
TEST(NetworkLatency, AConnectionThatGoesWhileItsAnswerWaitsIsFreedAtOnce) {
    testing_support::Watchdog watchdog(60s, "gone while waiting");
    Network net({"--delay", "60000", "--max-connections", "1", "--max-memory", "3M"}, 2);
    std::string const big = testing_support::patterned(2 << 20);
    std::uint64_t id = 0;
    {
        auto a = net.open(1);
        id = net.id(a);
        a.send(sendRequest(net.address(1), big, '\x00'));
        EXPECT_TRUE(net.process.waitForLog("[conn " + std::to_string(id) + "] <- send", 5s));
    }
    auto const line = net.process.closedLine(id, 3s);
    EXPECT_EQ(line, "[conn " + std::to_string(id) + "] closed: by the client") << net.process.log();
    // The cap of one has room, and 2 MiB more fit in the 3 MiB budget.
    auto b = net.open(1);
    b.send(sendRequest(net.address(2), big, '\x00'));
    expectNothingElse(b, net.address(1));
    EXPECT_EQ(net.process.log().find("[conn " + std::to_string(id) + "] -> received"),
              std::string::npos)
        << "a delivery to a connection that had gone";
}

// An episode of refusals at the cap lasts until a descriptor is free, not until a connection
// begins its closing handshake.
TEST(NetworkListener, RefusalsEndOnlyWhenADescriptorIsFree) {
    testing_support::Watchdog watchdog(60s, "refusal episode");
    Network net({"--max-connections", "2", "--max-message", "1024"}, 1 + 1);
    auto x = net.open(1);
    auto y = net.open(1);
    testing_support::RawConnection refused(net.ports[0]);
    EXPECT_FALSE(refused.open(net.ports[0]));
    // X passes the limit and never answers the close frame: it still holds its descriptor.
    x.send(std::string(2048, 'x'));
    EXPECT_TRUE(net.process.waitForLog("sent close 1009", 5s));
    testing_support::RawConnection again(net.ports[1]);
    EXPECT_FALSE(again.open(net.ports[1]));
    EXPECT_TRUE(net.process.waitForLog("refusing new connections", 5s));
    auto const log = net.process.log();
    EXPECT_EQ(testing_support::linesContaining(log, "refusing new connections").size(), 1U) << log;
    EXPECT_EQ(testing_support::linesContaining(log, "accepting new connections again").size(), 0U)
        << log;
}

// A flood of connections against a descriptor limit of 128 with 8 endpoints and an events
// file: the cap kept back what the process holds (16 of its own, a listening socket per
// endpoint, the events file, 16 lingering refusals: 87 connections), so descriptors never run
// out and every refusal is at the cap. Refusals are episodes whatever their reasons, at most a
// pair of lines a second, and the last one ends ("again") once a connection is accepted.
TEST(NetworkListener, AFloodAgainstTheDescriptorLimitIsRefusedAtTheCapInFewEpisodes) {
    testing_support::Watchdog watchdog(90s, "connection flood");
    testing_support::TemporaryDirectory directory;
    auto const events = (directory.path() / "events.jsonl").string();
    LocalClientLaunch launch{{"--endpoints", "8", "--events", events}};
    launch.fileLimit = 128;
    testing_support::LocalClientProcess server(LOCALCLIENT_PATH, launch);
    ASSERT_TRUE(server.waitForLog("(endpoint 8, address ", 5s));
    std::vector<std::uint16_t> ports;
    std::regex const listening(R"(listening on ws://127\.0\.0\.1:(\d+) )");
    auto const opening = server.log();
    for (std::sregex_iterator it(opening.begin(), opening.end(), listening), end; it != end; ++it)
        ports.push_back(static_cast<std::uint16_t>(std::stoul((*it)[1])));
    ASSERT_EQ(ports.size(), 8U);
    std::atomic<int> refused{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (std::uint16_t const port : ports)
        threads.emplace_back([&, port] {
            std::vector<testing_support::RawConnection> held;
            for (int i = 0; i < 60; ++i) {
                testing_support::RawConnection connection(port);
                if (connection.open(port)) {
                    ++accepted;
                    held.push_back(std::move(connection));
                } else
                    ++refused;
                if (held.size() > 20) held.erase(held.begin()); // some go, others come
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(refused, 0) << "the flood never reached the cap";
    // Now that the flood is over, a connection is accepted: the episode ends.
    auto last = Client::open(server.port());
    EXPECT_TRUE(server.waitForLog("localclient: accepting new connections again (", 5s))
        << server.log();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    auto const log = server.log();
    EXPECT_EQ(log.find("out of file descriptors"), std::string::npos) << log;
    EXPECT_NE(log.find("refusing new connections: at the connection cap (--max-connections 87)"),
              std::string::npos)
        << log;
    auto const starts = testing_support::linesContaining(log, "refusing new connections").size();
    auto const ends = testing_support::linesContaining(log, "accepting new connections again");
    EXPECT_EQ(starts, ends.size());
    // An episode ends only when a connection is accepted: never more of them than accepts, the
    // last one included, whatever the reasons for refusing flip between.
    EXPECT_LE(starts, static_cast<std::size_t>(accepted + 1)) << log;
}

// Stopping the server ends what waits for its delay: the event loop has nothing left to run.
TEST(NetworkServer, StopEndsPendingDeliveries) {
    boost::asio::io_context ioc{1};
    std::ostringstream log;
    localclient::Options options;
    options.port = 0;
    options.endpoints = 2;
    // Due in a day: a loop that runs until they are due is still running when the test gives
    // up on it.
    options.latency = localclient::parseLatency("fixed:86400000").distribution;
    localclient::Server server(ioc, options, log);
    auto loop = std::async(std::launch::async, [&] { ioc.run(); });
    {
        auto a = Client::open(server.endpoint(0).port());
        a.send(sendRequest(server.address(1), "tomorrow", '\x00'));
        a.send(sendRequest(server.address(0), "to myself", '\x00'));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(a.readable(0ms));
    }
    boost::asio::post(ioc, [&] { server.stop(); });
    // Returns once nothing is left to run: no ioc.stop() here, but when it did not.
    bool const ended = loop.wait_for(testing_support::scaled(20s)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the event loop still had the deliveries due in a day to run";
    if (!ended) boost::asio::post(ioc, [&] { ioc.stop(); });
    loop.get();
}

} // namespace
