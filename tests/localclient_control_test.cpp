// The control API: its resources over a fake network (what each request calls and answers,
// every refusal), and its HTTP server over loopback (persistent and pipelined requests, the
// limits on heads, bodies, time and connections, GET /quiet waiting without blocking).
#include "localclient/control_api.hpp"
#include "localclient/control_server.hpp"
#include "localclient/viewer_files.hpp"
#include "tests/support/fake_steering.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using localclient::ControlAnswer;
using localclient::ControlRequest;
using testing_support::FakeSteering;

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

using Headers = std::vector<std::pair<std::string, std::string>>;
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
             R"({"now_ms":500.000,"delivered":["1.1.1"]})",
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

TEST(ControlSecurity, HostMustNameTheControlServer) {
    FakeSteering steering;
    for (auto const& [host, status] :
         std::vector<std::pair<std::string, int>>{{"127.0.0.1:8000", 200},
                                                  {"127.0.0.1", 200},
                                                  {"LOCALHOST:8000", 200},
                                                  {"localhost", 200},
                                                  {"[::1]:8000", 200},
                                                  {"localhost:8001", 403},
                                                  {"evil.example:8000", 403},
                                                  {"localhost.evil.example", 403},
                                                  {"127.0.0.2:8000", 403},
                                                  {"127.0.0.1:8000:8000", 403},
                                                  {"", 403}}) {
        ControlRequest request{"GET", "/network", {{"Host", host}}, ""};
        auto const result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
        EXPECT_EQ(std::get<ControlAnswer>(result).status, status) << host;
    }
    // The origin of the control address itself is refused too.
    ControlRequest request{"GET", "/network", {{"Host", "127.0.0.1:8000"}, {"origin", "null"}}, ""};
    EXPECT_EQ(
        std::get<ControlAnswer>(localclient::serveControl(request, steering, {"127.0.0.1", 8000}))
            .status,
        403);
}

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
        R"(","up":true,"connections":[2,3],"faults":[]}],"links":[{"from":1,"to":2,"loss":5}],"faults":{}})";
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
    EXPECT_NE(body.find(R"(,"faults":{"2":["response:tag:9@2"]}})"), std::string::npos) << body;
    EXPECT_EQ(serve("DELETE", "/connections/2/faults", "").status, 200);
    EXPECT_NE(serve("GET", "/network", "").body.find(R"(,"faults":{}})"), std::string::npos);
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

TEST(ControlResources, ServeTheRunsPageAndTheEventsStream) {
    FakeSteering steering;
    auto serve = [&](std::string target) {
        ControlRequest request{"GET", std::move(target), {{"Host", "127.0.0.1:8000"}}, ""};
        return localclient::serveControl(request, steering, {"127.0.0.1", 8000});
    };
    struct File {
        std::string path;
        std::string type;
        std::string start;
    };
    for (auto const& file : {File{"/", "text/html; charset=utf-8", "<!doctype html>"},
                             File{"/viewer.js", "text/javascript; charset=utf-8", "// The page"},
                             File{"/layout.js", "text/javascript; charset=utf-8", "// The run"}}) {
        auto const result = serve(file.path);
        ASSERT_TRUE(std::holds_alternative<ControlAnswer>(result)) << file.path;
        auto const& answer = std::get<ControlAnswer>(result);
        EXPECT_EQ(answer.status, 200) << file.path;
        EXPECT_EQ(answer.contentType, file.type);
        EXPECT_EQ(answer.body.rfind(file.start, 0), 0U) << file.path;
        EXPECT_EQ(answer.body, localclient::viewerFile(file.path)->body);
    }
    EXPECT_EQ(std::get<ControlAnswer>(serve("/index.html")).status, 404);
    auto from = [&](std::string target) {
        auto const result = serve(std::move(target));
        return std::holds_alternative<localclient::StreamEvents>(result)
                   ? std::optional(std::get<localclient::StreamEvents>(result).from)
                   : std::nullopt;
    };
    EXPECT_EQ(from("/events"), 0U);
    EXPECT_EQ(from("/events?from=12"), 12U);
    EXPECT_EQ(from("/events?from=4611686018427387905"), std::nullopt); // past 2^62
    EXPECT_TRUE(steering.calls().empty());
}

// The server over loopback, on a thread of its own.
class ControlOverHttp : public testing::Test {
protected:
    void SetUp() override { start(30s); }
    void TearDown() override { stopServer(); }

    void start(std::chrono::seconds timeout) {
        server_ = std::make_shared<localclient::ControlServer>(ioc_, "127.0.0.1", 0, timeout,
                                                               steering_, journal_);
        server_->start();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void stopServer() {
        if (!thread_.joinable()) return;
        boost::asio::post(ioc_, [this] { server_->stop(); });
        ioc_.stop();
        thread_.join();
    }

    boost::asio::ip::tcp::socket connect() {
        boost::asio::ip::tcp::socket socket(client_);
        socket.connect(server_->endpoint());
        return socket;
    }
    std::string request(std::string const& method, std::string const& target,
                        std::string const& body = "", std::string const& extra = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->endpoint().port()) + "\r\n" + extra;
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        return text + "\r\n" + body;
    }
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    Response read(boost::asio::ip::tcp::socket& socket) {
        Response response;
        boost::beast::http::read(socket, buffer_, response);
        return response;
    }
    // Whether the server closed the connection (the next read ends).
    bool closedByServer(boost::asio::ip::tcp::socket& socket) {
        char byte = 0;
        boost::system::error_code ec;
        if (buffer_.size() != 0) return false;
        boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    boost::asio::io_context ioc_{1};
    boost::asio::io_context client_;
    FakeSteering steering_;
    localclient::EventJournal journal_;
    std::shared_ptr<localclient::ControlServer> server_;
    std::thread thread_;
    boost::beast::flat_buffer buffer_;
};

TEST_F(ControlOverHttp, PersistentAndPipelinedRequests) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("POST", "/deliveries/hold")));
    auto const first = read(socket);
    EXPECT_EQ(first.result_int(), 200U);
    EXPECT_EQ(first.body(), "{\"held\":true}\n");
    EXPECT_EQ(first[boost::beast::http::field::content_type], "application/json");
    // Two at once, answered in order on the same connection; the last asks to close.
    boost::asio::write(
        socket, boost::asio::buffer(request("PUT", "/model", R"({"loss":5})") +
                                    request("GET", "/nothing", "", "Connection: close\r\n")));
    EXPECT_EQ(read(socket).result_int(), 200U);
    auto const last = read(socket);
    EXPECT_EQ(last.result_int(), 404U);
    EXPECT_TRUE(closedByServer(socket));
    EXPECT_EQ(steering_.calls(), (std::vector<std::string>{"hold", "setModel - 5.000000"}));
}

TEST_F(ControlOverHttp, WrongMethodNamesWhatIsAllowed) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/links/1/2")));
    auto const answer = read(socket);
    EXPECT_EQ(answer.result_int(), 405U);
    EXPECT_EQ(answer[boost::beast::http::field::allow], "PUT, DELETE");
}

TEST_F(ControlOverHttp, OversizedHeadsAndBodiesAreRefusedAndClosed) {
    struct Oversized {
        std::string name;
        std::string bytes;
        unsigned status;
    };
    for (auto const& c :
         {Oversized{"head",
                    request("GET", "/network", "", "X-Big: " + std::string(17000, 'a') + "\r\n"),
                    431},
          Oversized{"body",
                    request("PUT", "/model", "{\"latency\":\"" + std::string(17000, ' ') + "\"}"),
                    413},
          Oversized{"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400}}) {
        SCOPED_TRACE(c.name);
        buffer_.clear();
        auto socket = connect();
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(c.bytes), ec);
        auto const answer = read(socket);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        EXPECT_EQ(answer.body().rfind("{\"error\":", 0), 0U) << answer.body();
        EXPECT_TRUE(closedByServer(socket));
    }
    EXPECT_TRUE(steering_.calls().empty());
}

TEST_F(ControlOverHttp, ConnectionsPastTheCapAreAnswered503) {
    std::vector<boost::asio::ip::tcp::socket> open;
    for (std::size_t i = 0; i < localclient::maxControlConnections; ++i) {
        open.push_back(connect());
        // Each is served before the next comes.
        boost::asio::write(open.back(), boost::asio::buffer(request("GET", "/deliveries")));
        EXPECT_EQ(read(open.back()).result_int(), 200U);
    }
    // Its request, sent at once, does not turn the close into a reset that loses the answer.
    auto extra = connect();
    boost::asio::write(extra, boost::asio::buffer(request("GET", "/deliveries")));
    EXPECT_EQ(read(extra).result_int(), 503U);
    EXPECT_TRUE(closedByServer(extra));
    // One that goes makes room.
    open.pop_back();
    for (int attempt = 0;; ++attempt) {
        buffer_.clear();
        auto again = connect();
        boost::system::error_code ec;
        boost::asio::write(again, boost::asio::buffer(request("GET", "/deliveries")), ec);
        Response response;
        boost::beast::http::read(again, buffer_, response, ec);
        if (!ec && response.result_int() == 200U) break;
        ASSERT_LT(attempt, 500) << "no room made";
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(ControlOverHttp, QuietAnswersOnceNothingIsInFlightWithoutBlockingOthers) {
    steering_.inFlightNow = 3;
    auto waiting = connect();
    boost::asio::write(waiting, boost::asio::buffer(request("GET", "/quiet?timeout_ms=600000")));
    // Meanwhile the server answers others.
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/quiet?timeout_ms=0")));
    auto const notQuiet = read(other);
    EXPECT_EQ(notQuiet.body(), "{\"quiet\":false,\"pending\":3}\n");
    buffer_.clear();
    steering_.inFlightNow = 0;
    EXPECT_EQ(read(waiting).body(), "{\"quiet\":true}\n");
}

// The head of a stream of the events, read; what came after it stays in `pending`.
std::string readStreamHead(boost::asio::ip::tcp::socket& socket, std::string& pending) {
    auto const n = boost::asio::read_until(socket, boost::asio::dynamic_buffer(pending), "\r\n\r\n");
    auto head = pending.substr(0, n);
    pending.erase(0, n);
    return head;
}

// What a stream sends until it holds `text` (or the stream ends), from `pending` on.
std::string readUntil(boost::asio::ip::tcp::socket& socket, std::string& pending,
                      std::string const& text) {
    boost::system::error_code ec;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(pending), text, ec);
    return std::exchange(pending, std::string());
}

TEST_F(ControlOverHttp, StreamsTheEventsFromALineOnThenEachAsItComes) {
    for (int n = 1; n <= 3; ++n)
        journal_.append("{\"t\":0.1,\"event\":\"ready\",\"endpoints\":" + std::to_string(n) + "}\n");
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request(
                                   "GET", "/events?from=1",
                                   "", "Origin: http://127.0.0.1:" +
                                           std::to_string(server_->endpoint().port()) + "\r\n")));
    std::string pending;
    auto const head = readStreamHead(socket, pending);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    auto const first = readUntil(socket, pending, "\"endpoints\":3}\n\n");
    EXPECT_EQ(first, "id: 2\ndata: {\"t\":0.1,\"event\":\"ready\",\"endpoints\":2}\n\n"
                     "id: 3\ndata: {\"t\":0.1,\"event\":\"ready\",\"endpoints\":3}\n\n");
    // Then live: a line written now comes next.
    journal_.append("{\"t\":0.2,\"event\":\"deliveries\",\"held\":true}\n");
    EXPECT_EQ(readUntil(socket, pending, "}\n\n"),
              "id: 4\ndata: {\"t\":0.2,\"event\":\"deliveries\",\"held\":true}\n\n");
    // Meanwhile the server answers the others.
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/deliveries")));
    boost::beast::flat_buffer otherBuffer;
    Response response;
    boost::beast::http::read(other, otherBuffer, response);
    EXPECT_EQ(response.result_int(), 200U);
}

TEST_F(ControlOverHttp, AnEventSourceOfAnotherOriginIsRefused) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/events", "",
                                                           "Origin: http://example.com\r\n"
                                                           "Accept: text/event-stream\r\n")));
    auto const answer = read(socket);
    EXPECT_EQ(answer.result_int(), 403U);
    EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
}

TEST_F(ControlOverHttp, TheRunsPageIsServedWithItsTypeAndNothingElseMayRunInIt) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/")));
    auto const page = read(socket);
    EXPECT_EQ(page.result_int(), 200U);
    EXPECT_EQ(page[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page.body(), localclient::viewerFile("/")->body);
    EXPECT_EQ(page["Content-Security-Policy"].rfind("default-src 'self';", 0), 0U);
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
}

TEST_F(ControlOverHttp, StreamsCountAmongTheConnectionsCap) {
    std::vector<boost::asio::ip::tcp::socket> streams;
    for (std::size_t i = 0; i < localclient::maxControlConnections; ++i) {
        streams.push_back(connect());
        boost::asio::write(streams.back(), boost::asio::buffer(request("GET", "/events")));
        std::string pending;
        auto const head = readStreamHead(streams.back(), pending);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    }
    buffer_.clear();
    auto extra = connect();
    boost::asio::write(extra, boost::asio::buffer(request("GET", "/events")));
    EXPECT_EQ(read(extra).result_int(), 503U);
}

class ControlTimeLimits : public ControlOverHttp {
protected:
    void SetUp() override { start(1s); }
};

// A stream's reader that reads nothing: the journal takes every line at once whatever the
// reader does (the network never waits for it), the server answers others meanwhile, and the
// stream is closed once its writes have made no progress for the time limit, what waited for
// it dropped.
TEST_F(ControlTimeLimits, AStreamWhoseReaderDoesNotReadIsDroppedAndHoldsNothingUp) {
    boost::asio::ip::tcp::socket stalled(client_);
    stalled.open(boost::asio::ip::tcp::v4());
    stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stalled.connect(server_->endpoint());
    boost::asio::write(stalled, boost::asio::buffer(request("GET", "/events")));
    std::string const line = "{\"t\":0.1,\"event\":\"error\",\"conn\":1,\"text\":\"" +
                             std::string(900, 'x') + "\"}\n";
    std::size_t written = 0;
    for (int n = 0; n < 20000; ++n, written += line.size())
        journal_.append(line); // never waits for the reader
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/deliveries")));
    EXPECT_EQ(read(other).result_int(), 200U);
    other.close();
    // The stalled stream goes, and so every connection.
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::promise<std::size_t> count;
        boost::asio::post(ioc_, [&] { count.set_value(server_->connectionCount()); });
        if (count.get_future().get() == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stalled stream was never dropped";
        std::this_thread::sleep_for(20ms);
    }
    // It got a part of the events, and then its end.
    std::size_t received = 0;
    boost::system::error_code ec;
    std::array<char, 65536> bytes{};
    while (!ec)
        received += stalled.read_some(boost::asio::buffer(bytes), ec);
    EXPECT_LT(received, written);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
}

TEST_F(ControlTimeLimits, AHalfRequestGets408AndAnIdleConnectionIsClosed) {
    auto half = connect();
    boost::asio::write(half, boost::asio::buffer(std::string("GET /network HTTP/1.1\r\nHo")));
    auto idle = connect();
    auto const answer = read(half);
    EXPECT_EQ(answer.result_int(), 408U);
    EXPECT_TRUE(closedByServer(half));
    EXPECT_TRUE(closedByServer(idle));
}

} // namespace
