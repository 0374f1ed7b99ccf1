// localclient's network steered while it runs (steering.hpp): a localclient Server in this
// process on free ports, real WebSocket clients, every steering call made on the server's
// thread, and the events it writes read back from their file (and checked against their JSON
// Schema, where the checker can run).
#include "localclient/clock.hpp"
#include "localclient/codec.hpp"
#include "localclient/control_api.hpp"
#include "localclient/events.hpp"
#include "localclient/log_writer.hpp"
#include "localclient/options.hpp"
#include "localclient/server.hpp"
#include "localclient/steering.hpp"

#include "platform/failure.hpp"
#include "tests/support/event_lines.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace localclient;
using testing_support::Client;
using testing_support::field;
using testing_support::receivedMessage;
using testing_support::sendRequest;
using Clock = std::chrono::steady_clock;

// A localclient Server on free ports, run on a thread of its own, with its events in a file.
class Network {
public:
    explicit Network(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--port", "0"});
        std::vector<std::string_view> views(arguments.begin(), arguments.end());
        auto parsed = parseArguments(views);
        if (!std::holds_alternative<Options>(parsed)) throw std::runtime_error("bad arguments");
        auto const& options = std::get<Options>(parsed);
        eventsFd_ = ::open(eventsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        logFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        writer_ = std::make_unique<LogWriter>(logFd_);
        events_ = std::make_unique<Events>(eventsFd_, std::size_t{4} << 20, *writer_);
        log_.open(directory_.path() / "log");
        server_ = std::make_unique<Server>(ioc_, options, log_, events_.get());
        server_->startupEvents(*events_);
        events_->flush();
        for (std::size_t k = 0; k < server_->endpointCount(); ++k) {
            ports_.push_back(server_->endpoint(k).port());
            addresses_.push_back(server_->address(k));
        }
        loop_ = std::thread([this] { ioc_.run(); });
    }

    Network(Network const&) = delete;
    Network& operator=(Network const&) = delete;

    ~Network() {
        stop();
        if (testing_support::runProcess("/usr/bin/python3", {"-c", "import jsonschema"})
                .exitStatus != 0)
            return; // the checker cannot run here; the tests' own assertions stand
        auto const checked = testing_support::runProcess(
            "/usr/bin/python3", {CHECK_EVENTS, eventsPath().string(), EVENTS_SCHEMA});
        EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    }

    // `f(steering)` on the server's thread, and its result.
    template <class F> auto steer(F&& f) {
        return on([&] { return f(server_->steering()); });
    }
    template <class F> auto on(F&& f) {
        using Result = std::invoke_result_t<F&>;
        std::promise<Result> done;
        boost::asio::post(ioc_, [&] {
            if constexpr (std::is_void_v<Result>) {
                f();
                done.set_value();
            } else {
                done.set_value(f());
            }
        });
        return done.get_future().get();
    }

    // Stops the server (each delivery still on its way a `pending` event) and its thread.
    void stop() {
        if (!server_) return;
        on([&] { server_->stop(); });
        work_.reset();
        ioc_.stop();
        loop_.join();
        server_.reset();
        events_.reset(); // writes what is queued
        ::close(eventsFd_);
        writer_.reset();
        ::close(logFd_);
    }

    std::uint16_t port(std::size_t k) const { return ports_.at(k - 1); }
    std::string const& address(std::size_t k) const { return addresses_.at(k - 1); }
    // A client on endpoint k, once the network can deliver to it.
    Client open(std::size_t k) {
        auto const joined = [&] {
            return steer(
                [&](Steering& s) { return s.network().endpoints.at(k - 1).connections.size(); });
        };
        auto const before = joined();
        auto client = Client::open(port(k));
        EXPECT_TRUE(waitUntil([&] { return joined() > before; }));
        return client;
    }

    std::filesystem::path eventsPath() const { return directory_.path() / "events.jsonl"; }
    std::vector<std::string> lines() const {
        std::ifstream in(eventsPath());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::vector<std::string> events(std::string const& kind) const {
        std::vector<std::string> out;
        for (auto const& line : lines())
            if (field(line, "event") == kind) out.push_back(line);
        return out;
    }
    // Waits until there are `count` events of `kind`; the last of them, or empty after 20 s.
    std::string waitForCount(std::string const& kind, std::size_t count) const {
        auto const deadline = Clock::now() + 20s;
        do {
            auto const found = events(kind);
            if (found.size() >= count) return found[count - 1];
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return {};
    }
    // Waits for an event of `kind` whose fields hold `values`; it, or empty after 20 s.
    std::string waitForEvent(std::string const& kind,
                             std::map<std::string, std::string> const& values = {}) const {
        auto const deadline = Clock::now() + 20s;
        do {
            for (auto const& line : events(kind))
                if (std::all_of(values.begin(), values.end(),
                                [&](auto const& v) { return field(line, v.first) == v.second; }))
                    return line;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return {};
    }
    // Waits until `done()`; false after 20 s.
    template <class Done> bool waitUntil(Done&& done) {
        auto const deadline = Clock::now() + 20s;
        do {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return false;
    }

private:
    testing_support::TemporaryDirectory directory_;
    int eventsFd_ = -1;
    int logFd_ = -1;
    std::unique_ptr<LogWriter> writer_;
    std::unique_ptr<Events> events_;
    std::ofstream log_;
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        ioc_.get_executor()};
    std::unique_ptr<Server> server_;
    std::thread loop_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::string> addresses_;
};

template <class T> T const& value(Outcome<T> const& outcome) {
    if (auto const* refused = std::get_if<Refusal>(&outcome))
        throw std::runtime_error("refused " + std::to_string(refused->status) + ": " +
                                 refused->text);
    return std::get<T>(outcome);
}
template <class T> std::optional<Refusal> refusalOf(Outcome<T> const& outcome) {
    if (auto const* refused = std::get_if<Refusal>(&outcome)) return *refused;
    return std::nullopt;
}

// What the control API answers a PUT of `body` to `target` with, over the network's steering:
// values are parsed there, before the steering sees them.
ControlAnswer putAnswer(Steering& steering, std::string_view target, std::string_view body) {
    ControlRequest const request{
        "PUT", target, {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, body};
    return std::get<ControlAnswer>(serveControl(request, steering, ControlAddress{}));
}

LinkChange linkDown() {
    LinkChange change;
    change.down = true;
    return change;
}
LinkChange linkLatency(std::string const& latency) {
    LinkChange change;
    change.latency = localclient::parseLatency(latency).distribution;
    return change;
}

std::string receive(Client& client, std::chrono::milliseconds limit = 10s) {
    return std::string(client.receive(limit).view());
}

// The text a client's receive fails with, or empty when it gets a message.
std::string receiveFailure(Client& client) {
    try {
        client.receive(10s);
    } catch (platform::Failure const& failure) {
        return failure.text();
    }
    return {};
}

// What the members of the network see while one endpoint or one link is down.
TEST(SteeringLinks, APartitionThatHealsOneDirectionAtATime) {
    Network net({"--endpoints", "2", "--seed", "7"});
    auto a = net.open(1);
    auto b = net.open(2);
    net.waitForEvent("open", {{"conn", "2"}});

    // 1 -> 2 down: what A sends is lost for that reason, and B's answers still reach A.
    auto const link = value(net.steer([](Steering& s) { return s.setLink(1, 2, linkDown()); }));
    EXPECT_EQ(link.from, 1U);
    EXPECT_EQ(link.settings.down, std::optional<bool>(true));
    EXPECT_FALSE(link.settings.latency);
    EXPECT_NE(net.waitForEvent("link", {{"from", "1"}, {"to", "2"}, {"down", "true"}}), "");
    a.send(sendRequest(net.address(2), "cut off", '\x01'));
    EXPECT_NE(net.waitForEvent("lost", {{"message", "1.1.1"}, {"reason", "the link is down"}}), "");
    b.send(sendRequest(net.address(1), "still here", '\x00'));
    EXPECT_EQ(receive(a), receivedMessage("still here"));

    // Its own latency on top: the link says both, the rest follows the model.
    auto const slow =
        value(net.steer([](Steering& s) { return s.setLink(1, 2, linkLatency("fixed:5")); }));
    EXPECT_EQ(slow.settings.latency, std::optional<std::string>("fixed:5"));
    EXPECT_EQ(slow.settings.down, std::optional<bool>(true));
    auto view = net.steer([](Steering& s) { return s.network(); });
    ASSERT_EQ(view.links.size(), 1U);
    EXPECT_EQ(view.links[0].settings.latency, std::optional<std::string>("fixed:5"));

    // Healed: the link follows the model again, and A's next message arrives.
    ASSERT_TRUE(
        std::holds_alternative<Done>(net.steer([](Steering& s) { return s.clearLink(1, 2); })));
    auto const cleared = net.waitForCount("link", 3);
    EXPECT_EQ(cleared.find("down"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("latency"), std::string::npos) << cleared;
    EXPECT_TRUE(net.steer([](Steering& s) { return s.network(); }).links.empty());
    a.send(sendRequest(net.address(2), "healed", '\x00'));
    EXPECT_EQ(receive(b), receivedMessage("healed"));

    // A reply travels the link from the replier's endpoint to the one its SURB routes to.
    a.send(sendRequest(net.address(2), "answer me", '\x01'));
    auto const withSurb = receive(b);
    auto const surb = withSurb.substr(10, withSurb.size() - 10 - 8 - 9);
    value(net.steer([](Steering& s) { return s.setLink(2, 1, linkDown()); }));
    b.send(testing_support::replyRequest(surb, "no way back"));
    EXPECT_NE(net.waitForEvent("lost", {{"message", "1.1.3r"}, {"reason", "the link is down"}}),
              "");
    EXPECT_FALSE(a.readable(50ms));

    // Unknown endpoints and values out of range are refused, naming what is wrong.
    struct Bad {
        std::string target;
        std::string body;
        int status;
        std::string words;
    };
    for (auto const& bad : std::vector<Bad>{
             {"/links/3/1", R"({"down":true})", 404, "no endpoint 3"},
             {"/links/1/0", R"({"down":true})", 404, "no endpoint 0"},
             {"/links/1/2", R"({"latency":"fast"})", 400, "latency"},
             {"/links/1/2", R"({"loss":101})", 400, "loss"},
         }) {
        auto const refused =
            net.steer([&](Steering& s) { return putAnswer(s, bad.target, bad.body); });
        EXPECT_EQ(refused.status, bad.status) << bad.words;
        EXPECT_NE(refused.body.find(bad.words), std::string::npos) << refused.body;
    }
    EXPECT_EQ(net.steer([](Steering& s) { return s.network(); }).links.size(), 1U)
        << "nothing refused changed a link";
}

// Each link with settings of its own is charged to the memory budget, and one more is refused
// once the rest is taken, as other charges are: at --max-memory 256K with a cap of 4
// connections the rest is 122,880 bytes, room for 640 links at 192 bytes each. A link set
// already may still change, and one cleared makes room for another.
TEST(SteeringLinks, TheTableOfLinksIsInsideTheBudget) {
    Network net({"--endpoints", "64", "--max-memory", "256K", "--max-connections", "4"});
    std::size_t set = 0;
    std::optional<Refusal> refused;
    for (std::size_t from = 1; from <= 64 && !refused; ++from)
        for (std::size_t to = 1; to <= 64 && !refused; ++to) {
            refused =
                refusalOf(net.steer([&](Steering& s) { return s.setLink(from, to, linkDown()); }));
            if (!refused) ++set;
        }
    EXPECT_EQ(set, 640U);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->text,
              "link 11/1: out of memory budget (--max-memory 262144 bytes): 122880 bytes of it are "
              "for messages over 4 KiB, once 131072 are set aside for the 4 connections the cap "
              "lets in and 8192 kept for messages of at most 4 KiB; raise --max-memory or lower "
              "--max-connections");
    auto const view = net.steer([](Steering& s) { return s.network(); });
    EXPECT_EQ(view.links.size(), 640U) << "the refused link was not set";
    value(net.steer([](Steering& s) { return s.setLink(1, 1, linkLatency("fixed:5")); }));
    EXPECT_TRUE(refusalOf(net.steer([](Steering& s) { return s.setLink(11, 1, linkDown()); })));
    ASSERT_TRUE(
        std::holds_alternative<Done>(net.steer([](Steering& s) { return s.clearLink(1, 2); })));
    value(net.steer([](Steering& s) { return s.setLink(11, 1, linkDown()); }));
    // Through the control API, the same refusal is its answer.
    auto const answer =
        net.steer([](Steering& s) { return putAnswer(s, "/links/11/2", R"({"down":true})"); });
    EXPECT_EQ(answer.status, 409);
    EXPECT_NE(answer.body.find("link 11/2: out of memory budget (--max-memory 262144 bytes)"),
              std::string::npos)
        << answer.body;
}

// The model changed while the network runs applies to the requests read after the change;
// what is on its way keeps the fate drawn for it.
TEST(SteeringModel, AppliesToWhatIsReadAfterItAndNotToWhatIsOnItsWay) {
    Network net({"--clock", "manual", "--latency", "fixed:1000", "--seed", "3"});
    auto a = net.open(1);
    a.send(sendRequest(net.address(1), "slow", '\x00'));
    ASSERT_TRUE(net.waitUntil(
        [&] { return net.steer([](Steering& s) { return s.deliveries().size(); }) == 1; }));
    auto const model = value(net.steer([](Steering& s) {
        return s.setModel(parseLatency("fixed:10").distribution, std::nullopt);
    }));
    EXPECT_EQ(model.latency, "fixed:10");
    EXPECT_EQ(model.seed, 3U);
    EXPECT_NE(net.waitForEvent("model", {{"latency", "fixed:10"}, {"loss", "0"}}), "");
    a.send(sendRequest(net.address(1), "fast", '\x00'));
    ASSERT_TRUE(net.waitUntil(
        [&] { return net.steer([](Steering& s) { return s.deliveries().size(); }) == 2; }));
    auto const listed = net.steer([](Steering& s) { return s.deliveries(); });
    EXPECT_EQ(listed[0].message, "1.1.2");
    EXPECT_EQ(listed[0].dueInMs, 10);
    EXPECT_EQ(listed[1].message, "1.1.1");
    EXPECT_EQ(listed[1].dueInMs, 1000);

    value(net.steer([](Steering& s) { return s.setModel(std::nullopt, LossPercent::of(100.0)); }));
    a.send(sendRequest(net.address(1), "lost", '\x00'));
    EXPECT_NE(net.waitForEvent("lost", {{"message", "1.1.3"}, {"reason", "drawn"}}), "");

    auto const advanced =
        value(net.steer([](Steering& s) { return s.advance(std::chrono::milliseconds(1000)); }));
    EXPECT_EQ(advanced.delivered, (std::vector<std::string>{"1.1.2", "1.1.1"}));
    EXPECT_EQ(receive(a), receivedMessage("fast"));
    EXPECT_EQ(receive(a), receivedMessage("slow"));

    struct Bad {
        std::string body;
        std::string words;
    };
    for (auto const& bad : std::vector<Bad>{{R"({"latency":"uniform:5,1"})", "latency"},
                                            {R"({"loss":100.5})", "loss"}}) {
        auto const refused =
            net.steer([&](Steering& s) { return putAnswer(s, "/model", bad.body); });
        EXPECT_EQ(refused.status, 400) << bad.words;
        EXPECT_NE(refused.body.find(bad.words), std::string::npos) << refused.body;
    }
}

// A listening socket of another program on `port` of the loopback host.
struct Squatter {
    explicit Squatter(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int const yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
                ::listen(fd, 1) == 0;
    }
    ~Squatter() { ::close(fd); }
    int fd;
    bool bound = false;
};

TEST(SteeringEndpoints, DownClosesItsConnectionsAndRefusesOpeningsUntilItIsUpAgain) {
    Network net({"--endpoints", "2", "--latency", "fixed:300", "--seed", "1"});
    auto a = net.open(1);
    auto b = net.open(2);
    net.waitForEvent("open", {{"conn", "2"}});
    a.send(sendRequest(net.address(2), "due while down", '\x00'));
    net.waitForEvent("send", {{"message", "1.1.1"}});

    ASSERT_TRUE(std::holds_alternative<Done>(
        net.steer([](Steering& s) { return s.setEndpointUp(2, false); })));
    auto const failure = receiveFailure(b);
    EXPECT_NE(failure.find("1001"), std::string::npos) << failure;
    EXPECT_NE(failure.find("endpoint down"), std::string::npos) << failure;
    EXPECT_NE(net.waitForEvent("endpoint", {{"endpoint", "2"}, {"up", "false"}}), "");
    auto const closed = net.waitForEvent("closed", {{"conn", "2"}});
    EXPECT_NE(closed.find("endpoint down"), std::string::npos) << closed;
    EXPECT_THROW(testing_support::connectLoopback(net.port(2)), platform::Failure);
    EXPECT_NE(net.waitForEvent("dropped", {{"message", "1.1.1"},
                                           {"reason", "no connection open on the endpoint"}}),
              "");
    auto view = net.steer([](Steering& s) { return s.network(); });
    EXPECT_FALSE(view.endpoints[1].up);
    EXPECT_TRUE(view.endpoints[1].connections.empty());
    auto const again = refusalOf(net.steer([](Steering& s) { return s.setEndpointUp(2, false); }));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);

    // A port taken meanwhile: it stays down, with the system's reason.
    {
        Squatter squatter(net.port(2));
        ASSERT_TRUE(squatter.bound);
        auto const taken =
            refusalOf(net.steer([](Steering& s) { return s.setEndpointUp(2, true); }));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->status, 409);
        EXPECT_NE(taken->text.find("in use"), std::string::npos) << taken->text;
        EXPECT_FALSE(net.steer([](Steering& s) { return s.network(); }).endpoints[1].up);
    }

    // Up: the same port and address; a client reconnects and gets what is sent to it.
    ASSERT_TRUE(std::holds_alternative<Done>(
        net.steer([](Steering& s) { return s.setEndpointUp(2, true); })));
    EXPECT_NE(net.waitForEvent("endpoint", {{"endpoint", "2"}, {"up", "true"}}), "");
    auto back = net.open(2);
    back.send(std::string(1, '\x02'));
    EXPECT_EQ(receive(back), testing_support::selfAddressResponse(net.address(2)));
    a.send(sendRequest(net.address(2), "welcome back", '\x00'));
    EXPECT_EQ(receive(back), receivedMessage("welcome back"));
    auto const up = refusalOf(net.steer([](Steering& s) { return s.setEndpointUp(2, true); }));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 409);
}

// A connection cut from the network's side while a message larger than the socket buffers is
// being written to it: a close waits for that message and drops what is queued behind it, a
// reset ends it at once.
struct Cut {
    char const* name;
    bool reset;
    std::string closedReason;
};
class SteeringCut : public testing::TestWithParam<Cut> {};

TEST_P(SteeringCut, WhileALargeMessageIsBeingWritten) {
    auto const& cut = GetParam();
    Network net({});
    auto c = net.open(1);
    auto const large = testing_support::patterned(32 << 20);
    c.send(sendRequest(net.address(1), large, '\x00'));
    c.send(sendRequest(net.address(1), "behind it", '\x00'));
    net.waitForEvent("delivered", {{"message", "1.1.2"}});
    // The large message is under way: the client has bytes of it and is not reading.
    ASSERT_TRUE(c.readable(10s));
    EXPECT_GT(net.steer([](Steering& s) { return s.inFlight(); }), 0U);

    if (cut.reset) {
        ASSERT_TRUE(std::holds_alternative<Done>(
            net.steer([](Steering& s) { return s.resetConnection(1); })));
        std::string failure;
        try {
            while (true)
                c.receive(10s);
        } catch (platform::Failure const& f) {
            failure = f.text();
        }
        EXPECT_NE(failure.find("reset"), std::string::npos) << failure;
    } else {
        ASSERT_TRUE(std::holds_alternative<Done>(
            net.steer([](Steering& s) { return s.closeConnection(1, 1011, "enough for today"); })));
        EXPECT_TRUE(receive(c, 30s) == receivedMessage(large)) << "the large message, whole";
        auto const failure = receiveFailure(c);
        EXPECT_NE(failure.find("1011"), std::string::npos) << failure;
        EXPECT_NE(failure.find("enough for today"), std::string::npos) << failure;
    }
    EXPECT_EQ(field(net.waitForEvent("closed", {{"conn", "1"}}), "reason"), cut.closedReason);
    EXPECT_TRUE(
        net.waitUntil([&] { return net.steer([](Steering& s) { return s.inFlight(); }) == 0; }));
    for (auto const& steered :
         {refusalOf(net.steer([](Steering& s) { return s.resetConnection(1); })),
          refusalOf(net.steer([](Steering& s) { return s.closeConnection(1, 1000, ""); }))}) {
        ASSERT_TRUE(steered);
        EXPECT_EQ(steered->status, 404);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SteeringCut,
                         testing::Values(Cut{"Close", false,
                                             "closed by the control API (code 1011)"},
                                         Cut{"Reset", true, "reset by the control API"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(SteeringDeliveries, HeldThenHandedOverInAChosenOrderThenReleased) {
    Network net({"--seed", "5"});
    auto c = net.open(1);
    ASSERT_TRUE(
        std::holds_alternative<Done>(net.steer([](Steering& s) { return s.setHeld(true); })));
    EXPECT_NE(net.waitForEvent("deliveries", {{"held", "true"}}), "");
    for (auto const* text : {"one", "two", "three"})
        c.send(sendRequest(net.address(1), text, '\x00'));
    ASSERT_TRUE(net.waitUntil(
        [&] { return net.steer([](Steering& s) { return s.deliveries().size(); }) == 3; }));
    auto const listed = net.steer([](Steering& s) { return s.deliveries(); });
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].message, "1.1." + std::to_string(i + 1));
        EXPECT_TRUE(listed[i].held);
        EXPECT_EQ(listed[i].from, 1U);
        EXPECT_EQ(listed[i].to, 1U);
    }
    EXPECT_TRUE(net.steer([](Steering& s) { return s.network(); }).held);
    EXPECT_EQ(net.steer([](Steering& s) { return s.inFlight(); }), 0U)
        << "held deliveries are not in flight";
    EXPECT_FALSE(c.readable(50ms));

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(value(net.steer([](Steering& s) { return s.deliver("1.1.3"); })), "1.1.3");
    EXPECT_EQ(receive(c), receivedMessage("three"));
    EXPECT_EQ(value(net.steer([](Steering& s) { return s.deliver("1.1.1"); })), "1.1.1");
    EXPECT_EQ(receive(c), receivedMessage("one"));
    // Its delay is the time it waited: at least the sleep above.
    auto const waited =
        std::stod(field(net.waitForEvent("delivered", {{"message", "1.1.1"}}), "delay_ms"));
    EXPECT_GE(waited, 20.0);
    for (auto const* unknown : {"1.1.1", "1.1.9", "1.1", "x"}) {
        auto const refused = refusalOf(net.steer([&](Steering& s) { return s.deliver(unknown); }));
        ASSERT_TRUE(refused) << unknown;
        EXPECT_EQ(refused->status, 404) << unknown;
    }

    ASSERT_TRUE(
        std::holds_alternative<Done>(net.steer([](Steering& s) { return s.setHeld(false); })));
    EXPECT_EQ(receive(c), receivedMessage("two"));
    net.waitForEvent("delivered", {{"message", "1.1.2"}});
    auto const lines = net.lines();
    auto const at = [&](std::string const& kind, std::string const& name, std::string const& v) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](auto const& line) {
                                return field(line, "event") == kind && field(line, name) == v;
                            }) -
               lines.begin();
    };
    EXPECT_LT(at("deliveries", "held", "false"), at("delivered", "message", "1.1.2"));
    EXPECT_TRUE(net.steer([](Steering& s) { return s.deliveries(); }).empty());
    // Flowing again: the next one arrives by itself.
    c.send(sendRequest(net.address(1), "four", '\x00'));
    EXPECT_EQ(receive(c), receivedMessage("four"));

    auto const manualOnly =
        refusalOf(net.steer([](Steering& s) { return s.advance(std::chrono::milliseconds(5)); }));
    ASSERT_TRUE(manualOnly);
    EXPECT_EQ(manualOnly->status, 409);
}

// An hour of exp: delays between two endpoints under the manual clock, advanced in steps: the
// order and the clock time of every hand-over, the same in two runs.
struct HourRun {
    std::vector<std::vector<std::string>> steps; // what each advance handed over
    std::vector<std::string> delivered;          // the delivered events: id, delay, clock
    std::vector<std::string> received;           // in the order B got them
    std::vector<std::string> pending;            // at stop
};

HourRun runAnHour() {
    HourRun run;
    Network net(
        {"--endpoints", "2", "--clock", "manual", "--latency", "exp:1200000,3", "--seed", "11"});
    auto a = net.open(1);
    auto b = net.open(2);
    net.waitForEvent("open", {{"conn", "2"}});
    constexpr int messages = 30;
    for (int i = 1; i <= messages; ++i)
        a.send(sendRequest(net.address(2), std::string("m").append(std::to_string(i)), '\x00'));
    net.waitForEvent("send", {{"message", std::string("1.1.").append(std::to_string(messages))}});
    EXPECT_EQ(net.steer([](Steering& s) { return s.inFlight(); }), 0U)
        << "under the manual clock, deliveries on their way are not in flight";

    // Held: the clock moves, nothing is handed over.
    value(net.steer([](Steering& s) { return s.setHeld(true); }));
    auto const held =
        value(net.steer([](Steering& s) { return s.advance(std::chrono::minutes(5)); }));
    EXPECT_TRUE(held.delivered.empty());
    EXPECT_EQ(held.nowMs, 300000);
    run.steps.push_back(net.steer([](Steering& s) {
        std::vector<std::string> due;
        for (auto const& d : s.deliveries())
            if (d.held) due.push_back(d.message);
        return due;
    }));
    value(net.steer([](Steering& s) { return s.setHeld(false); }));

    std::size_t handed = 0;
    for (int step = 1; step <= 11; ++step) {
        auto const advanced =
            value(net.steer([](Steering& s) { return s.advance(std::chrono::minutes(5)); }));
        EXPECT_EQ(advanced.nowMs, 300000.0 * (step + 1));
        run.steps.push_back(advanced.delivered);
        handed += advanced.delivered.size();
    }
    for (auto const& step : run.steps)
        for (std::size_t i = 0; i < step.size(); ++i)
            run.received.push_back(receive(b));
    EXPECT_EQ(net.steer([](Steering& s) { return s.network(); }).nowMs, 3600000.0);
    EXPECT_GT(handed, 0U);
    EXPECT_LT(handed, static_cast<std::size_t>(messages)) << "some are due after the hour";
    for (auto const& d : net.steer([](Steering& s) { return s.deliveries(); }))
        EXPECT_GT(d.dueInMs, 0) << d.message;
    net.stop();
    double lastClock = 0;
    for (auto const& line : net.events("delivered")) {
        auto const clock = field(line, "clock_ms");
        EXPECT_NE(clock, "") << line;
        EXPECT_GE(std::stod(clock), lastClock) << line;
        lastClock = std::stod(clock);
        // Sent at 0 on the network's clock: handed over at its delay (released ones later).
        run.delivered.push_back(field(line, "message") + " " + field(line, "delay_ms") + " " +
                                clock);
    }
    for (auto const& line : net.events("pending"))
        run.pending.push_back(field(line, "message") + " " + field(line, "due_in_ms"));
    EXPECT_EQ(run.delivered.size() + run.pending.size(), static_cast<std::size_t>(messages));
    return run;
}

TEST(SteeringClock, AnHourOfExpDelaysRepeatsInOrderAndClockTime) {
    auto const first = runAnHour();
    auto const second = runAnHour();
    EXPECT_EQ(first.steps, second.steps);
    EXPECT_EQ(first.delivered, second.delivered);
    EXPECT_EQ(first.received, second.received);
    EXPECT_EQ(first.pending, second.pending);
    // Sent at 0 on the network's clock, each handed over when the clock reached it (or, when
    // it came due while held, at the release at 5 minutes): its delay is its clock time.
    for (auto const& line : first.delivered) {
        auto const parts = line.substr(line.find(' ') + 1);
        auto const delay = std::stod(parts.substr(0, parts.find(' ')));
        auto const clock = std::stod(parts.substr(parts.find(' ') + 1));
        EXPECT_EQ(delay, clock) << line;
        EXPECT_GE(clock, 300000) << line;
    }
}

// The manual clock moves up to its limit and no further: an advance past it is refused with
// the limit named and the clock where it was, however often it is asked (each answered
// advance moved the clock by what it said), and a delivery due past it is handed over by id.
TEST(SteeringClock, AnAdvancePastTheLimitIsRefusedAndMovesNothing) {
    Network net({"--clock", "manual", "--latency", "fixed:86400000"});
    auto c = net.open(1);
    auto const largest = std::chrono::milliseconds(maxAdvanceMs);
    auto const advance = [&](std::chrono::milliseconds by) {
        return net.steer([by](Steering& s) { return s.advance(by); });
    };
    auto const steps = ManualClock::limit / largest; // 100
    for (std::int64_t i = 1; i < steps; ++i)
        ASSERT_EQ(value(advance(largest)).nowMs, static_cast<double>(i * maxAdvanceMs)) << i;
    c.send(sendRequest(net.address(1), "late", '\x00'));
    net.waitForEvent("send", {{"message", "1.1.1"}});
    auto const last = value(advance(largest));
    auto const limitMs = static_cast<double>(steps * maxAdvanceMs);
    EXPECT_EQ(last.nowMs, limitMs);
    EXPECT_EQ(last.delivered, std::vector<std::string>{"1.1.1"});
    EXPECT_EQ(receive(c), receivedMessage("late"));
    c.send(sendRequest(net.address(1), "past the limit", '\x00'));
    net.waitForEvent("send", {{"message", "1.1.2"}});
    for (auto const by : {largest, largest, std::chrono::milliseconds(1)}) {
        auto const refused = refusalOf(advance(by));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 409);
        EXPECT_EQ(refused->text,
                  "the manual clock reads at most 8640000000000 ms (100000 days): at "
                  "8640000000000 ms it can move 0 ms more, not " +
                      std::to_string(by.count()));
    }
    EXPECT_EQ(value(advance(std::chrono::milliseconds(0))).nowMs, limitMs);
    EXPECT_EQ(net.steer([](Steering& s) { return s.network(); }).nowMs, limitMs);
    auto const due = net.steer([](Steering& s) { return s.deliveries(); });
    ASSERT_EQ(due.size(), 1U);
    EXPECT_EQ(due[0].dueInMs, 86400000.0);
    EXPECT_EQ(value(net.steer([](Steering& s) { return s.deliver("1.1.2"); })), "1.1.2");
    EXPECT_EQ(receive(c), receivedMessage("past the limit"));
}

// An opening's fault can never apply to a connection that is open: it is refused, with the
// reason, and nothing is set; the faults of its messages are taken.
TEST(SteeringFaults, AnOpeningsFaultOnAnOpenConnectionIsRefused) {
    Network net({});
    auto c = net.open(1);
    auto const set = [&](std::vector<std::string> const& faults) {
        return net.steer([&](Steering& s) {
            FaultSet set;
            for (auto const& text : faults)
                EXPECT_FALSE(set.add(std::get<Fault>(parseFault(text))));
            return s.setConnectionFaults(1, std::move(set));
        });
    };
    for (auto const& faults : std::vector<std::vector<std::string>>{
             {"opening:status:500"}, {"fragment:3", "opening:delay:10"}}) {
        auto const refused = refusalOf(set(faults));
        ASSERT_TRUE(refused) << faults.back();
        EXPECT_EQ(refused->status, 409);
        EXPECT_EQ(refused->text, "faults: " + faults.back() +
                                     " spoils an opening, and connection 1 is open already: set "
                                     "it on an endpoint, for the connections that open on it");
        EXPECT_TRUE(net.steer([](Steering& s) { return s.network(); }).connectionFaults.empty());
    }
    EXPECT_FALSE(refusalOf(set({"fragment:3"})));
    EXPECT_EQ(net.steer([](Steering& s) { return s.network(); }).connectionFaults.size(), 1U);
}

} // namespace
