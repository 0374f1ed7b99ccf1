// The control API's resources: over a fake network, what each request calls and answers and
// every refusal; and in the real localclient, as a child process over HTTP, each resource's
// answer and the event it writes, what it does to connections and deliveries, and the
// refusals that change nothing.
#include "localclient/control_api.hpp"
#include "tests/support/controlled_run.hpp"
#include "tests/support/event_lines.hpp"
#include "tests/support/fake_steering.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <netinet/in.h>

#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/websocket.hpp>

namespace {

using namespace std::chrono_literals;
using localclient::ControlAnswer;
using localclient::ControlRequest;
using testing_support::Client;
using testing_support::ControlledRun;
using testing_support::FakeSteering;
using testing_support::call;
using testing_support::ownAddress;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // Host: 127.0.0.1:8000 added
    std::string body;
    int status;
    std::string answer;             // the whole body, or "" for any
    std::vector<std::string> calls; // what it changes
    bool manualClock = false;
    bool noHost = false;
};

Headers const json{{"Content-Type", "application/json"}};

localclient::ControlResult serve(Case const& c, FakeSteering& steering) {
    ControlRequest request;
    request.method = c.method;
    request.target = c.target;
    if (!c.noHost) request.headers.emplace_back("Host", "127.0.0.1:8000");
    for (auto const& [name, value] : c.headers)
        request.headers.emplace_back(name, value);
    request.body = c.body;
    return localclient::serveControl(request, steering, {"127.0.0.1", 8000});
}

class ControlResources : public testing::TestWithParam<Case> {};

TEST_P(ControlResources, AnswerAndChange) {
    auto const& c = GetParam();
    FakeSteering steering;
    steering.manualClock = c.manualClock;
    auto const result = serve(c, steering);
    ASSERT_TRUE(std::holds_alternative<ControlAnswer>(result));
    auto const& answer = std::get<ControlAnswer>(result);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer);
    }
    if (c.status != 200) {
        EXPECT_EQ(answer.body.rfind("{\"error\":\"", 0), 0U) << answer.body;
    }
    EXPECT_EQ(steering.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlResources,
    testing::Values(
        // What each resource answers and changes.
        Case{"Model",
             "PUT",
             "/model",
             json,
             R"({"latency": "exp:20,3", "loss": 5})",
             200,
             R"({"latency":"exp:20,3","loss":5,"seed":7})",
             {"setModel exp:20,3 5.000000"}},
        Case{"ModelLossOnly",
             "PUT",
             "/model",
             json,
             R"({"loss": 12.5})",
             200,
             R"({"latency":"fixed:0","loss":12.5,"seed":7})",
             {"setModel - 12.500000"}},
        Case{"Link",
             "PUT",
             "/links/1/2",
             json,
             R"({"latency":"fixed:100","down":true})",
             200,
             R"({"from":1,"to":2,"latency":"fixed:100","down":true})",
             {"setLink 1 2 fixed:100 - down"}},
        Case{"SelfLink",
             "PUT",
             "/links/2/2",
             json,
             R"({"loss":100})",
             200,
             R"({"from":2,"to":2,"loss":100})",
             {"setLink 2 2 - 100.000000 -"}},
        Case{"LinkCleared",
             "DELETE",
             "/links/1/2",
             {},
             "",
             200,
             R"({"from":1,"to":2})",
             {"clearLink 1 2"}},
        Case{"EndpointDown",
             "POST",
             "/endpoints/2/down",
             {},
             "",
             200,
             R"({"endpoint":2,"up":false})",
             {"endpoint 2 down"}},
        Case{"Close",
             "POST",
             "/connections/3/close",
             json,
             R"({"code":1011,"reason":"bye"})",
             200,
             R"({"conn":3})",
             {"close 3 1011 bye"}},
        Case{"CloseByDefault",
             "POST",
             "/connections/1/close",
             {},
             "",
             200,
             R"({"conn":1})",
             {"close 1 1000 "}},
        Case{"Reset", "POST", "/connections/2/reset", {}, "", 200, R"({"conn":2})", {"reset 2"}},
        Case{"EndpointFaults",
             "PUT",
             "/endpoints/2/faults",
             json,
             R"({"faults": ["fragment:7", "ping:50"]})",
             200,
             R"({"endpoint":2,"faults":["fragment:7","ping:50"]})",
             {"endpointFaults 2 fragment:7 ping:50"}},
        Case{"ConnectionFaults",
             "PUT",
             "/connections/3/faults",
             json,
             R"({"faults":["response:tag:9"]})",
             200,
             R"({"conn":3,"faults":["response:tag:9"]})",
             {"connectionFaults 3 response:tag:9"}},
        Case{"EndpointFaultsCleared",
             "DELETE",
             "/endpoints/1/faults",
             {},
             "",
             200,
             R"({"endpoint":1,"faults":[]})",
             {"endpointFaults 1"}},
        Case{"ConnectionFaultsCleared",
             "DELETE",
             "/connections/2/faults",
             {},
             "",
             200,
             R"({"conn":2,"faults":[]})",
             {"connectionFaults 2"}},
        Case{
            "Deliveries",
            "GET",
            "/deliveries",
            {},
            "",
            200,
            R"([{"message":"1.1.1","from":1,"to":2,"due_in_ms":12.500,"held":false},{"message":"2.2.1r","from":2,"to":1,"due_in_ms":-0.250,"held":true}])",
            {}},
        Case{"Hold", "POST", "/deliveries/hold", {}, "", 200, R"({"held":true})", {"hold"}},
        Case{"Release",
             "POST",
             "/deliveries/release",
             json,
             "{}",
             200,
             R"({"held":false})",
             {"release"}},
        Case{"Deliver",
             "POST",
             "/deliveries/1.1.1/deliver",
             {},
             "",
             200,
             R"({"delivered":"1.1.1"})",
             {"deliver 1.1.1"}},
        Case{"Advance",
             "POST",
             "/clock/advance",
             json,
             R"({"ms":250})",
             200,
             R"({"now_ms":500.000,"delivered":["1.1.1"],"dropped":[]})",
             {"advance 250"},
             true},
        Case{"JsonWithCharset",
             "PUT",
             "/model",
             {{"content-type", "Application/JSON; charset=utf-8"}},
             R"({"loss":1})",
             200,
             "",
             {"setModel - 1.000000"}},
        Case{"HostLocalhost", "GET", "/network", {}, "", 200, "", {}},
        // The page it serves calls it with its own origin.
        Case{"OwnOrigin",
             "PUT",
             "/model",
             {{"Origin", "http://127.0.0.1:8000"}, json[0]},
             R"({"loss":5})",
             200,
             "",
             {"setModel - 5.000000"}},
        Case{"OwnOriginLocalhost",
             "POST",
             "/deliveries/hold",
             {{"Origin", "http://localhost:8000"}},
             "",
             200,
             "",
             {"hold"}},
        Case{"OwnOriginIpv6", "GET", "/network", {{"Origin", "http://[::1]:8000"}}, "", 200, "", {}},

        // The refusals, each before anything changes.
        Case{"OriginOfAnotherSite",
             "PUT",
             "/model",
             {{"Origin", "http://example.com"}, json[0]},
             R"({"loss":5})",
             403,
             R"({"error":"a request from a web page of another origin (Origin \"http://example.com\") is refused: the control API serves its own page only"})",
             {}},
        Case{"OriginOfAnotherPort",
             "POST",
             "/deliveries/hold",
             {{"Origin", "http://127.0.0.1:8001"}},
             "",
             403,
             "",
             {}},
        Case{"OriginWithoutThePort",
             "POST",
             "/deliveries/hold",
             {{"Origin", "http://127.0.0.1"}},
             "",
             403,
             "",
             {}},
        Case{"OriginHttps",
             "POST",
             "/deliveries/hold",
             {{"Origin", "https://127.0.0.1:8000"}},
             "",
             403,
             "",
             {}},
        Case{"OriginOfAFile", "GET", "/events", {{"Origin", "null"}}, "", 403, "", {}},
        Case{"OriginOfARebinding",
             "GET",
             "/network",
             {{"Origin", "http://rebound.example:8000"}},
             "",
             403,
             "",
             {}},
        Case{"OriginOwnAndAnother",
             "POST",
             "/deliveries/hold",
             {{"Origin", "http://127.0.0.1:8000"}, {"Origin", "http://example.com"}},
             "",
             403,
             "",
             {}},
        Case{"PageByPost", "POST", "/", {}, "", 405, "", {}},
        Case{"PageWithAQuery", "GET", "/viewer.js?v=2", {}, "", 400, "", {}},
        Case{"EventsFromNoNumber", "GET", "/events?from=x", {}, "", 400, "", {}},
        Case{"EventsWithAnotherParameter", "GET", "/events?since=1", {}, "", 400, "", {}},
        Case{"EventsByPost", "POST", "/events", {}, "", 405, "", {}},
        Case{"NoHost", "GET", "/network", {}, "", 400, "", {}, false, true},
        Case{"UnsupportedType",
             "PUT",
             "/model",
             {{"Content-Type", "text/plain"}},
             R"({"loss":5})",
             415,
             "",
             {}},
        Case{"NoType", "POST", "/deliveries/hold", {}, "{}", 415, "", {}},
        Case{"BadJson",
             "PUT",
             "/model",
             json,
             R"({"loss":)",
             400,
             R"({"error":"the body is not valid JSON"})",
             {}},
        Case{"NotAnObject", "PUT", "/model", json, "[5]", 400, "", {}},
        // One JSON value and nothing after it, each key once.
        Case{"NulAndMore",
             "PUT",
             "/model",
             json,
             std::string("{\"loss\": 1}\0{\"loss\": 2}", 23),
             400,
             R"({"error":"the body is not valid JSON: a NUL byte at offset 11"})",
             {}},
        Case{"NulInAString",
             "PUT",
             "/model",
             json,
             std::string("{\"latency\": \"fixed:1\0\"}", 23),
             400,
             "",
             {}},
        Case{"TwoValues", "PUT", "/model", json, R"({"loss": 1} {"loss": 2})", 400, "", {}},
        Case{"DuplicatedKey",
             "PUT",
             "/model",
             json,
             R"({"loss":200,"loss":5})",
             400,
             R"x({"error":"the key \"loss\" is given twice"})x",
             {}},
        Case{"DuplicatedKeyOfAnotherCase",
             "PUT",
             "/model",
             json,
             R"({"loss":2,"Loss":5})",
             400,
             R"x({"error":"unknown field \"Loss\" (the fields are latency, loss)"})x",
             {}},
        Case{"DuplicatedKeyAfterAValidOne",
             "POST",
             "/connections/1/close",
             json,
             R"({"code":1000,"reason":"a","reason":"b"})",
             400,
             R"x({"error":"the key \"reason\" is given twice"})x",
             {}},
        Case{"UnknownField",
             "PUT",
             "/model",
             json,
             R"({"loss":5,"lose":1})",
             400,
             R"x({"error":"unknown field \"lose\" (the fields are latency, loss)"})x",
             {}},
        Case{"FieldOnBodilessResource",
             "POST",
             "/deliveries/hold",
             json,
             R"({"x":1})",
             400,
             R"({"error":"unknown field \"x\": this resource takes no fields"})",
             {}},
        Case{"LossOutOfRange",
             "PUT",
             "/model",
             json,
             R"({"loss":101})",
             400,
             R"({"error":"loss: a number of percent from 0 to 100"})",
             {}},
        Case{"LossNotANumber", "PUT", "/links/1/2", json, R"({"loss":"5"})", 400, "", {}},
        Case{"BadLatency", "PUT", "/model", json, R"({"latency":"exp:-1"})", 400, "", {}},
        Case{"ModelOfNothing", "PUT", "/model", json, "{}", 400, "", {}},
        Case{"LinkOfNothing", "PUT", "/links/1/2", {}, "", 400, "", {}},
        Case{"DownNotABoolean",
             "PUT",
             "/links/1/2",
             json,
             R"({"down":1})",
             400,
             R"({"error":"down: true or false"})",
             {}},
        Case{"CloseCodeNotAServers",
             "POST",
             "/connections/1/close",
             json,
             R"({"code":1005})",
             400,
             "",
             {}},
        Case{"CloseReasonTooLong",
             "POST",
             "/connections/1/close",
             json,
             R"({"reason":")" + std::string(124, 'x') + "\"}",
             400,
             "",
             {}},
        Case{"BadFaultSpec",
             "PUT",
             "/connections/1/faults",
             json,
             R"({"faults":["fragment:0"]})",
             400,
             R"({"error":"faults: fragment: N must be a number of bytes from 1 to 4294967296"})",
             {}},
        Case{"FaultsThatDoNotGoTogether",
             "PUT",
             "/endpoints/1/faults",
             json,
             R"({"faults":["fragment:3","fragment:4"]})",
             400,
             R"({"error":"faults: fragment:4 cannot be set with fragment:3: it is set already"})",
             {}},
        Case{"FaultsNotAnArray",
             "PUT",
             "/endpoints/1/faults",
             json,
             R"({"faults":"duplicate"})",
             400,
             "",
             {}},
        Case{"AdvanceNoMs", "POST", "/clock/advance", json, R"({"ms":-1})", 400, "", {}, true},
        Case{"AdvanceFraction", "POST", "/clock/advance", json, R"({"ms":1.5})", 400, "", {}, true},
        Case{"QuietTimeoutTooLong", "GET", "/quiet?timeout_ms=600001", {}, "", 400, "", {}},
        Case{"UnknownQuery", "GET", "/network?x=1", {}, "", 400, "", {}},
        Case{"UnknownResource", "GET", "/networks", {}, "", 404, "", {}},
        Case{"TrailingSlash", "GET", "/network/", {}, "", 404, "", {}},
        Case{"NotAnEndpointNumber", "PUT", "/links/one/2", json, R"({"down":true})", 404, "", {}},
        Case{"UnknownEndpoint",
             "POST",
             "/endpoints/3/down",
             {},
             "",
             404,
             R"x({"error":"no endpoint 3 (1 to 2)"})x",
             {}},
        Case{"UnknownConnection", "POST", "/connections/9/reset", {}, "", 404, "", {}},
        Case{"UnknownEndpointFaults",
             "PUT",
             "/endpoints/3/faults",
             json,
             R"({"faults":["duplicate"]})",
             404,
             R"x({"error":"no endpoint 3 (1 to 2)"})x",
             {}},
        Case{"UnknownConnectionFaults", "DELETE", "/connections/9/faults", {}, "", 404, "", {}},
        Case{"UnknownMessage", "POST", "/deliveries/1.1.2/deliver", {}, "", 404, "", {}},
        Case{"WrongMethod", "GET", "/model", {}, "", 405, "", {}},
        Case{"UpWhenUp",
             "POST",
             "/endpoints/1/up",
             {},
             "",
             409,
             R"({"error":"endpoint 1 is already up"})",
             {}},
        Case{"AdvanceRealClock", "POST", "/clock/advance", json, R"({"ms":5})", 409, "", {}}),
    [](testing::TestParamInfo<Case> const& info) { return info.param.name; });

TEST(ControlResources, NetworkAnswerListsEndpointsAndLinks) {
    FakeSteering steering;
    ControlRequest request{"GET", "/network", {{"Host", "localhost"}}, ""};
    auto const body =
        std::get<ControlAnswer>(localclient::serveControl(request, steering, {"127.0.0.1", 8000}))
            .body;
    std::string const expected =
        R"({"clock":{"mode":"real","now_ms":1234.500},"model":{"latency":"fixed:0","loss":0,"seed":7},"held":false,"pending":1,"endpoints":[{"endpoint":1,"url":"ws://127.0.0.1:7001","address":")" +
        [] {
            std::string hex;
            for (int i = 0; i < 96; ++i)
                hex += "01";
            return hex;
        }() +
        R"(","up":true,"connections":[1],"faults":[]},{"endpoint":2,"url":"ws://127.0.0.1:7002","address":")" +
        [] {
            std::string hex;
            for (int i = 0; i < 96; ++i)
                hex += "02";
            return hex;
        }() +
        R"(","up":true,"connections":[2,3],"faults":[]}],"links":[{"from":1,"to":2,"loss":5}],"faults":{},"names":{"3":"alice"}})";
    EXPECT_EQ(body, expected);
}

TEST(ControlResources, NetworkAnswerListsFaultsAsSet) {
    FakeSteering steering;
    auto serve = [&](std::string method, std::string target, std::string body) {
        ControlRequest request{std::move(method),
                               std::move(target),
                               {{"Host", "localhost"}, {"Content-Type", "application/json"}},
                               std::move(body)};
        return std::get<ControlAnswer>(
            localclient::serveControl(request, steering, {"127.0.0.1", 8000}));
    };
    EXPECT_EQ(serve("PUT", "/endpoints/2/faults", R"({"faults":["fragment:7","ping:50"]})").status,
              200);
    EXPECT_EQ(serve("PUT", "/connections/2/faults", R"({"faults":["response:tag:9@2"]})").status,
              200);
    auto const body = serve("GET", "/network", "").body;
    EXPECT_NE(body.find(R"("connections":[1],"faults":[]})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("connections":[2,3],"faults":["fragment:7","ping:50"]})"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(,"faults":{"2":["response:tag:9@2"]},"names")"), std::string::npos)
        << body;
    EXPECT_EQ(serve("DELETE", "/connections/2/faults", "").status, 200);
    EXPECT_NE(serve("GET", "/network", "").body.find(R"(,"faults":{},"names")"), std::string::npos);
}

// Every resource takes its methods and no other: a method it does not take is answered 405
// with the Allow header naming those it does, before anything changes; each it takes gets
// past that check.
TEST(ControlResources, EachResourceTakesItsMethods) {
    struct Resource {
        std::string target;
        std::vector<std::string> methods;
    };
    std::vector<Resource> const resources{
        {"/network", {"GET"}},
        {"/model", {"PUT"}},
        {"/links/1/2", {"PUT", "DELETE"}},
        {"/endpoints/1/down", {"POST"}},
        {"/endpoints/1/up", {"POST"}},
        {"/endpoints/1/faults", {"PUT", "DELETE"}},
        {"/connections/1/close", {"POST"}},
        {"/connections/1/faults", {"PUT", "DELETE"}},
        {"/connections/1/reset", {"POST"}},
        {"/deliveries", {"GET"}},
        {"/deliveries/hold", {"POST"}},
        {"/deliveries/release", {"POST"}},
        {"/deliveries/1.1.1/deliver", {"POST"}},
        {"/quiet", {"GET"}},
        {"/clock/advance", {"POST"}},
    };
    for (auto const& resource : resources) {
        std::string allow;
        for (auto const& method : resource.methods)
            allow += (allow.empty() ? "" : ", ") + method;
        for (std::string const method : {"GET", "PUT", "POST", "DELETE", "PATCH", "get"}) {
            FakeSteering steering;
            ControlRequest const request{method, resource.target, {{"Host", "localhost"}}, ""};
            auto const result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
            auto const* answer = std::get_if<ControlAnswer>(&result);
            bool const takes = std::find(resource.methods.begin(), resource.methods.end(),
                                         method) != resource.methods.end();
            if (takes) {
                EXPECT_TRUE(!answer || answer->status != 405) << method << " " << resource.target;
                continue;
            }
            ASSERT_TRUE(answer) << method << " " << resource.target;
            EXPECT_EQ(answer->status, 405) << method << " " << resource.target;
            EXPECT_EQ(answer->allow, allow) << method << " " << resource.target;
            EXPECT_TRUE(steering.calls().empty()) << method << " " << resource.target;
        }
    }
}

TEST(ControlResources, QuietWaitsForItsTimeout) {
    FakeSteering steering;
    auto wait = [&](std::string const& target) {
        ControlRequest request{"GET", target, {{"Host", "localhost"}}, ""};
        auto const result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
        return std::get<localclient::AwaitQuiet>(result).timeout;
    };
    EXPECT_EQ(wait("/quiet"), 10000ms);
    EXPECT_EQ(wait("/quiet?timeout_ms=0"), 0ms);
    EXPECT_EQ(wait("/quiet?timeout_ms=600000"), 600000ms);
    EXPECT_EQ(localclient::quietAnswer(0).body, R"({"quiet":true})");
    EXPECT_EQ(localclient::quietAnswer(4).body, R"({"quiet":false,"pending":4})");
}

// Each resource over HTTP, in the order a test might call them, with its answer and its event.
TEST(ControlResources, EachAnswersAndWritesItsEvent) {
    testing_support::Watchdog watchdog(110s, "control resources"); // inside ctest's 120 s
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
              R"({"now_ms":150.000,"delivered":[],"dropped":[]})");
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
              R"({"now_ms":249.000,"delivered":[],"dropped":[]})");
    EXPECT_EQ(call(port, "POST", "/clock/advance", R"({"ms": 1})").body,
              R"({"now_ms":250.000,"delivered":["1.1.2"],"dropped":[]})");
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

// A client names its connection in the opening's request target, as a web page's must (it
// cannot read the answer's headers): the named event with its id prefix, GET /network's names
// while it is open, the log line; a name that is not one is refused with HTTP 400 and why.
TEST(ControlResources, AConnectionNamedInItsOpeningIsNamedWhereATestLooks) {
    ControlledRun run({"--endpoints", "2"});
    auto const port = run.port;
    auto const port2 = run.endpointPort(2);
    ASSERT_NE(port2, 0);
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> alice(ioc);
    alice.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port2});
    websocket::response_type answer;
    alice.handshake(answer, "127.0.0.1:" + std::to_string(port2), "/?lang=en&name=alice");
    EXPECT_EQ(answer["Localclient-Id-Prefix"], "2.1");
    EXPECT_TRUE(run.waitForEvent(R"("event":"named","conn":1,"name":"alice","id_prefix":"2.1"})"));
    EXPECT_NE(call(port, "GET", "/network").body.find(R"("faults":{},"names":{"1":"alice"}})"),
              std::string::npos);
    EXPECT_TRUE(run.process->waitForLog("[conn 1] named alice (id prefix 2.1)\n", 5s))
        << run.process->log();

    // A connection without a name has none; a refused name is said, and no connection is named.
    auto unnamed = Client::open(port2);
    EXPECT_EQ(ownAddress(unnamed).size(), 96U);
    auto const refused = call(port2, "GET", "/?name=no%20spaces");
    EXPECT_EQ(refused.status, 400U);
    EXPECT_EQ(refused.body, "localclient: the connection's name \"no%20spaces\" is not 1 to 32 "
                            "letters, digits, '-' and '_' (?name=NAME in the request target)");
    EXPECT_TRUE(run.process->waitForLog(
        "closed before the handshake: the connection's name \"no%20spaces\" is not", 5s));

    alice.close(websocket::close_code::normal);
    EXPECT_TRUE(
        run.waitForEvent(R"x("event":"closed","conn":1,"reason":"by the client (close 1000)"})x"));
    EXPECT_NE(call(port, "GET", "/network").body.find(R"("names":{}})"), std::string::npos);
    EXPECT_EQ(run.process->stop(), 0);
    EXPECT_EQ(run.countEvents("named"), 1U);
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
    EXPECT_NE(call(run.port, "GET", "/network").body.find(R"("faults":{},"names":{}})"),
              std::string::npos);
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
