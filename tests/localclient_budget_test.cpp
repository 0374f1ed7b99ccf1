// localclient's memory budget: its cut in three (the connections' share, the reserve for
// small messages, the rest), what a message buffer counts against it, and the executable as a
// child process refusing what does not fit, with the reason and what to change.
#include "localclient/budget.hpp"
#include "localclient/connection_name.hpp"
#include "localclient/message_buffer.hpp"

#include "tests/support/connection_lines.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"

#include "binary/protocol.hpp"
#include "platform/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace localclient;
using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::LocalClientProcess;
using testing_support::conn;
using testing_support::connectionIdOf;
using testing_support::expectServed;
using testing_support::failureText;
using testing_support::logTail;
using testing_support::patterned;
using testing_support::selfAddressResponse;
using testing_support::sendToSelf;
using testing_support::withTestAddress;

// What a message buffer counts against the budget follows what it holds: a small block
// whole, a large one by the bytes that arrived (and the stretch faulted in just ahead of them),
// through growth and moves, and nothing once it is gone.
TEST(LocalClientBudget, MessageBuffersCountWhatTheyHold) {
    Budget budget{std::uint64_t{1} << 40};
    auto fill = [](MessageBuffer& buffer, std::size_t bytes) {
        while (buffer.size() < bytes) {
            auto const room =
                buffer.prepare(std::min<std::size_t>(64 << 10, bytes - buffer.size()));
            std::memset(room.data(), 'x', room.size());
            buffer.commit(room.size());
        }
    };
    {
        MessageBuffer small(&budget);
        fill(small, 100);
        EXPECT_EQ(budget.held, small.capacity()) << "a small block counts whole";
        MessageBuffer large(&budget);
        fill(large, 3 << 20);
        auto const largeHeld = budget.held - small.capacity();
        EXPECT_GE(largeHeld, 3U << 20);
        EXPECT_LE(largeHeld, (3U << 20) + (512U << 10)) << "not its whole capacity";

        // A fresh buffer moved over the large one takes its place, and the large one's count
        // goes with it; a move carries the count along.
        large = MessageBuffer(&budget);
        EXPECT_EQ(budget.held, small.capacity());
        fill(large, 2 << 20);
        auto const refilled = budget.held - small.capacity();
        EXPECT_LE(refilled, (2U << 20) + (512U << 10));
        MessageBuffer moved(std::move(large));
        EXPECT_EQ(budget.held - small.capacity(), refilled);
    }
    EXPECT_EQ(budget.held, 0U);
}

// A message of at most 4 KiB may take the last 1/32 of the budget, a larger one may not.
TEST(LocalClientBudget, KeepsAReserveForSmallMessages) {
    Budget budget{std::uint64_t{1} << 20};
    budget.held = budget.limit - budget.limit / 32 + 1;
    EXPECT_TRUE(budget.exceededFor(smallMessageBytes + 1));
    EXPECT_FALSE(budget.exceededFor(smallMessageBytes));
    budget.held = budget.limit + 1;
    EXPECT_TRUE(budget.exceededFor(smallMessageBytes));
}

// The budget cut in three: with every connection the cap lets in idle (each read waiting with
// its first block) and large messages holding all they may, a small request still has the
// reserve; what the connections' fixed costs and the messages may reach together is the limit.
struct BudgetCase {
    std::string name;
    std::uint64_t limit;
    std::uint64_t connections;
};

class LocalClientBudgetCut : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(LocalClientBudgetCut, ASmallRequestHasTheReserveWhateverLargeOnesAndIdleConnectionsHold) {
    const BudgetCase& c = GetParam();
    ASSERT_LE(c.connections, connectionsFitting(c.limit));
    ASSERT_GE(c.limit, smallestLimitFor(c.connections));
    Budget budget = Budget::of(c.limit, c.connections);
    EXPECT_LE(budget.setAside, c.limit / 2);
    EXPECT_GE(budget.reserve(), smallestReserve);
    EXPECT_EQ(c.connections * connectionFixedShare + budget.messages(), c.limit);

    budget.held = c.connections * smallMessageBytes; // every connection idle
    EXPECT_FALSE(budget.exceededFor(smallMessageBytes + 1));
    budget.held = budget.rest(); // large messages hold all they may, idle blocks included
    EXPECT_FALSE(budget.exceededFor(smallMessageBytes + 1));
    EXPECT_FALSE(budget.restTaken());
    budget.held += 1;
    EXPECT_TRUE(budget.exceededFor(smallMessageBytes + 1));
    EXPECT_TRUE(budget.restTaken());
    budget.held = budget.rest() + budget.reserve(); // small requests in all of the reserve
    EXPECT_FALSE(budget.exceededFor(smallMessageBytes));
}

void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalClientBudgetCut,
    ::testing::Values(BudgetCase{"TheDefaultWith19968Connections", std::uint64_t{2} << 30, 19968},
                      BudgetCase{"TheDefaultAtItsLoweredCap", std::uint64_t{2} << 30, 32768},
                      BudgetCase{"64MiBAtItsLoweredCap", std::uint64_t{64} << 20, 1024},
                      BudgetCase{"64MiBWithOneConnection", std::uint64_t{64} << 20, 1},
                      BudgetCase{"TheSmallestBudget", 256 * 1024, 4},
                      BudgetCase{"AnOddBudget", 1'000'003, 7}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// Small messages waiting out their delay, at --max-memory 256K with a cap of 4 connections: the
// connections' share is 128 KiB and the reserve 8 KiB, so what is left for everything else holds
// about 28 of them. A client sends 64; once the rest is taken, each further send is answered with
// an error response, its connection stays open, and a newcomer's small request is served. Were
// pending deliveries free to take the reserve, the sender would run the budget past its limit
// (and be closed with 1013) and a newcomer would find nothing left.
constexpr std::string_view outOfMemory262144 =
    "out of memory budget (--max-memory 262144 bytes): 122880 bytes of it are for messages over "
    "4 KiB, once 131072 are set aside for the 4 connections the cap lets in and 8192 kept for "
    "messages of at most 4 KiB; raise --max-memory or lower --max-connections";

// A message larger than what the budget keeps for messages is refused with the reason why and
// what to change: at --max-memory 64M, 32 MiB are set aside for the 1024 connections the cap
// lets in, so a 40 MiB send does not fit in the 30 MiB left. The close frame's reason, at most
// 123 bytes, keeps the short text that the log line starts with.
TEST(LocalClientBudget, ALargeMessageRefusedSaysWhatIsLeftAndWhatChangesIt) {
    LocalClientProcess server(LOCALCLIENT_PATH,
                              {{"--max-memory", "64M", "--max-connections", "1024"}});
    Client client = Client::open(server.port());
    const std::uint64_t id = connectionIdOf(server, client.localPort());
    sendToSelf(client, patterned(std::size_t{40} << 20), false, 20s);
    EXPECT_EQ(failureText([&] { client.receive(5s); }),
              "websocket: close 1013: out of memory budget (--max-memory 67108864 bytes)");
    EXPECT_EQ(server.closedLine(id, 5s),
              conn(id) +
                  "closed: out of memory budget (--max-memory 67108864 bytes): 31457280 bytes of "
                  "it are for messages over 4 KiB, once 33554432 are set aside for the 1024 "
                  "connections the cap lets in and 2097152 kept for messages of at most 4 KiB; "
                  "raise --max-memory or lower --max-connections; sent close 1013");
    EXPECT_EQ(server.stop(), 0);
}

// A connection of a server at --max-memory 64M with a cap of 16 refused with 1013 for the
// budget: what its client reads and the server's closed line.
void expectRefusedAt64MiB(LocalClientProcess& server, Client& client, std::uint64_t id) {
    EXPECT_EQ(failureText([&] { client.receive(10s); }),
              "websocket: close 1013: out of memory budget (--max-memory 67108864 bytes)");
    EXPECT_EQ(server.closedLine(id, 5s),
              conn(id) +
                  "closed: out of memory budget (--max-memory 67108864 bytes): 64487424 bytes of "
                  "it are for messages over 4 KiB, once 524288 are set aside for the 16 "
                  "connections the cap lets in and 2097152 kept for messages of at most 4 KiB; "
                  "raise --max-memory or lower --max-connections; sent close 1013");
}

// What a fault would hold of a message beside it is asked of the budget first, as any
// message's bytes are: a response fault on a 24 MiB message makes the message again, which
// the 61.5 MiB left for large messages at --max-memory 64M with a cap of 16 cannot take
// beside the message itself, so the connection is refused with 1013 as a message too large
// for the budget is; the server serves the next client, with the fault.
TEST(LocalClientBudget, AFaultsCopyTheBudgetCannotTakeIsRefused) {
    LocalClientProcess server(LOCALCLIENT_PATH,
                              {withTestAddress({"--max-memory", "64M", "--max-connections", "16",
                                                "--fault", "1:response:tag:0"})});
    Client client = Client::open(server.port());
    const std::uint64_t id = connectionIdOf(server, client.localPort());
    sendToSelf(client, patterned(std::size_t{24} << 20), false, 20s);
    expectRefusedAt64MiB(server, client, id);
    Client next = Client::open(server.port());
    sendToSelf(next, "small", false, 5s);
    // Its delivery with the fault: the received message with its tag made 0.
    const std::string got(next.receive(5s).view());
    EXPECT_EQ(got.substr(0, 2), std::string(2, '\0'));
    EXPECT_EQ(got.substr(10), "small");
    EXPECT_EQ(server.stop(), 0) << logTail(server.log());
}

// A text fault's payload, where it is not the message as it is, is a copy of its own, asked of
// the budget first as a response fault's copy is: at --max-memory 64M with a cap of 16, a 32
// MiB message that frame:text-utf8 must change (it is not UTF-8) cannot have that copy beside
// it in the 61.5 MiB left, so its connection is refused with 1013; a message as large of valid
// UTF-8, which the fault sends as it is, takes no copy and comes back whole.
TEST(LocalClientBudget, ATextFaultsPayloadIsACopyOfItsOwnChargedBeforeItIsMade) {
    LocalClientProcess server(LOCALCLIENT_PATH,
                              {withTestAddress({"--max-memory", "64M", "--max-connections", "16",
                                                "--fault", "1:frame:text-utf8"})});
    Client client = Client::open(server.port());
    const std::uint64_t id = connectionIdOf(server, client.localPort());
    sendToSelf(client, patterned(std::size_t{32} << 20), false, 20s);
    expectRefusedAt64MiB(server, client, id);
    Client next = Client::open(server.port());
    const std::string valid(std::size_t{32} << 20, 'u');
    sendToSelf(next, valid, false, 20s);
    const platform::Buffer back = next.receive(30s);
    EXPECT_TRUE(protocol::parseReceived(back.view()).message == valid) << "changed on the way";
    EXPECT_EQ(server.stop(), 0) << logTail(server.log());
}

// Not a row of the table: its deliveries wait for 10 minutes, and so would the table's closing
// round trip.
TEST(LocalClientBudget, SmallDeliveriesWaitingOutTheirDelayNeverTakeTheReserve) {
    LocalClientProcess server(LOCALCLIENT_PATH,
                              {withTestAddress({"--max-memory", "256K", "--max-connections", "4",
                                                "--latency", "fixed:600000"})});
    const std::uint16_t port = server.port();
    Client a = Client::open(port);
    const std::uint64_t aId = connectionIdOf(server, a.localPort());
    const std::string message(3900, 'd'); // its request fits in a small message's 4 KiB
    // Each send is followed by a self-address request, whose answer comes after the send's
    // error if it has one: one send at a time, none read ahead.
    const std::string refused = testing_support::errorResponse(outOfMemory262144);
    constexpr int sends = 64;
    int errors = 0;
    int firstRefused = -1;
    for (int i = 0; i < sends; ++i) {
        sendToSelf(a, message, false, 5s);
        a.send(protocol::selfAddressRequest, 5s);
        platform::Buffer answer = a.receive(10s);
        if (answer.view() == refused) {
            if (errors++ == 0) firstRefused = i;
            answer = a.receive(10s);
        }
        ASSERT_EQ(answer.view(), selfAddressResponse()) << "after send " << i;
    }
    // The first sends wait out their delay (10 minutes); every one after the rest was taken is
    // refused.
    EXPECT_GT(firstRefused, 0);
    EXPECT_EQ(errors, sends - firstRefused);
    EXPECT_EQ(server.closedLine(aId, 0ms), "");
    Client newcomer = Client::open(port);
    expectServed(newcomer);
    expectServed(a);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
