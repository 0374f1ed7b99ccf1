// The dialer with literal candidates on the loopback host: the other family's head start,
// the per-attempt time shares, which failure is reported; name resolution; socket options;
// the CGI proxy guard.
#include "platform/dial.hpp"
#include "platform/failure.hpp"
#include "platform/websocket.hpp"
#include "tests/support/dns_responder.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/private_resolver.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Endpoint;
using platform::Socket;

using testing_support::failureText;

std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

Socket boundSocket(const char* address) {
    const Endpoint endpoint = platform::makeEndpoint(address, 0);
    Socket socket(::socket(endpoint.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size) !=
        0) {
        return {};
    }
    return socket;
}

// A loopback address and port where connections are refused: bound, never listening.
struct RefusingPort {
    explicit RefusingPort(const char* address) : socket(boundSocket(address)) {}
    Endpoint endpoint(const char* address) const {
        return platform::makeEndpoint(address, boundPort(socket.get()));
    }
    Socket socket;
};

// A loopback listener that never accepts and whose accept queue is full, so a further SYN
// goes unanswered and a connect to it stays under way.
struct UnansweringPort {
    explicit UnansweringPort(const char* address) : socket(boundSocket(address)) {
        ::listen(socket.get(), 0);
        const Endpoint target = platform::makeEndpoint(address, boundPort(socket.get()));
        for (int i = 0; i < 8; ++i) {
            Socket filler(::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&target.address),
                      target.size);
            pollfd watched{filler.get(), POLLOUT, 0};
            const bool completed = ::poll(&watched, 1, 200) == 1;
            fillers.push_back(std::move(filler));
            if (!completed) {
                full = true;
                return;
            }
        }
    }
    Endpoint endpoint(const char* address) const {
        return platform::makeEndpoint(address, boundPort(socket.get()));
    }
    Socket socket;
    std::vector<Socket> fillers;
    bool full = false;
};

bool ipv6LoopbackWorks() {
    return static_cast<bool>(boundSocket("::1"));
}

int peerFamily(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family;
}

// What a dial on a thread of its own came to, waited for under a generous limit.
struct DialOutcome {
    bool returned = false;  // false when the dial was still under way at the limit
    int family = 0;         // of the connection established, 0 when none was
    std::string failure;    // the failure's text, or "(no failure)"
    Clock::duration took{}; // from just before the dial began to its return
};

// How long a test waits for a dial that a working dialer ends at once, or by a deadline of
// less than a second: a wrong one, waiting out a head start or an attempt time of an hour,
// is still dialing then. A dial left under way goes on by itself until the process ends.
constexpr auto givenUpAfter = testing_support::scaled(std::chrono::seconds(20));

DialOutcome dialOnItsOwnThread(std::vector<Endpoint> candidates, Clock::time_point deadline,
                               Clock::duration headStart = platform::fallbackDelay,
                               Clock::duration minimumAttempt = platform::minimumAttemptTime) {
    auto promise = std::make_shared<std::promise<DialOutcome>>();
    std::future<DialOutcome> done = promise->get_future();
    std::thread([=, candidates = std::move(candidates)] {
        DialOutcome outcome;
        const auto start = Clock::now();
        outcome.failure = failureText([&] {
            const Socket connected =
                platform::dialCandidates(candidates, deadline, headStart, minimumAttempt);
            outcome.family = peerFamily(connected);
        });
        outcome.took = Clock::now() - start;
        outcome.returned = true;
        promise->set_value(std::move(outcome));
    }).detach();
    if (done.wait_for(givenUpAfter) != std::future_status::ready) return {};
    return done.get();
}

TEST(Dial, TheOtherFamilyStartsAfter300MsOrWhenThePrimariesHaveFailed) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
    UnansweringPort unanswering("127.0.0.1");
    ASSERT_TRUE(unanswering.full) << "could not fill an accept queue";
    RefusingPort refusing("127.0.0.1");
    peer::ScriptedPeer v4;
    peer::ScriptedPeer v6(0, "::1");
    const Endpoint v4Listening = platform::makeEndpoint("127.0.0.1", v4.port());
    const Endpoint v6Listening = platform::makeEndpoint("::1", v6.port());

    // binarysend dials with the default head start.
    EXPECT_EQ(platform::fallbackDelay, Clock::duration(300ms));
    // Every dial has an hour: a dialer whose fallback waits for the primary's attempt to use up
    // its time is still dialing when the test gives up. The "at once" cases give the fallback
    // a head start of an hour too, so that one waiting it out although nothing is left to
    // wait for is still dialing then; the connects themselves are a few system calls on the
    // loopback host.
    constexpr Clock::duration anHour = std::chrono::hours(1);
    struct Case {
        const char* name;
        std::vector<Endpoint> candidates;
        Clock::duration headStart;
        int family; // of the connection established
        Clock::duration atLeast;
    };
    const Case cases[] = {
        {"primary unanswering: fallback after binarysend's head start",
         {unanswering.endpoint("127.0.0.1"), v6Listening},
         platform::fallbackDelay,
         AF_INET6,
         platform::fallbackDelay},
        {"primary unanswering: fallback after a head start of a second",
         {unanswering.endpoint("127.0.0.1"), v6Listening},
         1s,
         AF_INET6,
         1s},
        {"primary refused: fallback at once",
         {refusing.endpoint("127.0.0.1"), v6Listening},
         anHour,
         AF_INET6,
         0ms},
        {"primary answering: fallback never needed",
         {v4Listening, v6Listening},
         anHour,
         AF_INET,
         0ms},
        {"fallback first in the list is the primary",
         {v6Listening, v4Listening},
         anHour,
         AF_INET6,
         0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DialOutcome outcome =
            dialOnItsOwnThread(c.candidates, Clock::now() + anHour, c.headStart);
        ASSERT_TRUE(outcome.returned)
            << "still dialing after " << givenUpAfter.count() << " s with a head start of "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.headStart).count() << " ms";
        EXPECT_EQ(outcome.failure, "(no failure)");
        EXPECT_EQ(outcome.family, c.family);
        EXPECT_GE(outcome.took, c.atLeast);
    }
}

TEST(Dial, ReportsTheFirstPrimaryFailure) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
    RefusingPort first("127.0.0.1");
    RefusingPort second("127.0.0.2");
    RefusingPort v6("::1");
    UnansweringPort unanswering("127.0.0.1");
    ASSERT_TRUE(unanswering.full);
    const Endpoint a = first.endpoint("127.0.0.1");
    const Endpoint b = second.endpoint("127.0.0.2");
    const Endpoint c6 = v6.endpoint("::1");
    const Endpoint silent = unanswering.endpoint("127.0.0.1");
    const auto refused = [](const Endpoint& e) {
        return "dial tcp " + platform::endpointText(e) + ": connect: connection refused";
    };
    EXPECT_EQ(failureText([&] {
                  platform::dialCandidates({a, b, c6}, Clock::now() + 5s);
              }),
              refused(a));
    EXPECT_EQ(failureText([&] {
                  platform::dialCandidates({c6, a}, Clock::now() + 5s);
              }),
              refused(c6));
    EXPECT_EQ(refused(c6).substr(0, 15), "dial tcp [::1]:");
    // The primary runs out of time: all that remains (400 ms), being less than the least an
    // attempt gets (an hour here, so that a dialer giving the attempt that least time past
    // the deadline is still dialing when the test gives up). The fallback's refusal is not
    // the one reported.
    const DialOutcome outcome = dialOnItsOwnThread({silent, c6}, Clock::now() + 400ms,
                                                   platform::fallbackDelay, std::chrono::hours(1));
    ASSERT_TRUE(outcome.returned) << "the attempt was not ended at the deadline";
    EXPECT_EQ(outcome.failure, "dial tcp " + platform::endpointText(silent) + ": i/o timeout");
    EXPECT_EQ(outcome.family, 0);
}

TEST(Dial, AnAttemptGetsItsShareOfTheRemainingTimeButAtLeastTwoSeconds) {
    const auto now = Clock::now();
    struct Case {
        std::chrono::milliseconds left;
        std::size_t remaining;
        std::chrono::milliseconds share;
    };
    const Case cases[] = {
        {45000ms, 1, 45000ms}, {45000ms, 3, 15000ms}, {45000ms, 30, 2000ms}, {5000ms, 2, 2500ms},
        {3000ms, 2, 2000ms},   {1500ms, 4, 1500ms},   {2000ms, 2, 2000ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::attemptDeadline(now, now + c.left, c.remaining) - now,
                  Clock::duration(c.share))
            << c.left.count() << " ms, " << c.remaining << " left";
    }
    // With 3 s left and two primaries, the first one (unanswering) is given up after 2 s: not
    // sooner, and not at the deadline either, or the second could not have been tried (a
    // candidate whose turn comes at the deadline fails with a timeout).
    UnansweringPort unanswering("127.0.0.1");
    ASSERT_TRUE(unanswering.full);
    peer::ScriptedPeer listening;
    const auto start = Clock::now();
    const std::string failure = failureText([&] {
        const Socket connected =
            platform::dialCandidates({unanswering.endpoint("127.0.0.1"),
                                      platform::makeEndpoint("127.0.0.1", listening.port())},
                                     start + 3s);
        EXPECT_EQ(peerFamily(connected), AF_INET);
    });
    EXPECT_EQ(failure, "(no failure)") << "the first attempt was given all the time";
    EXPECT_GE(Clock::now() - start, 1950ms);
}

TEST(Dial, ConnectedSocketHasNoDelayAndKeepAlive) {
    peer::ScriptedPeer listening;
    const Socket connected = platform::dialCandidates(
        {platform::makeEndpoint("127.0.0.1", listening.port())}, Clock::now() + 5s);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(connected.get(), level, name, &value, &size);
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

// Name resolution as binarysend asks for it, against the process's own resolver files (a hosts
// file with localhost for both families, and a nameserver on the loopback host) and the test's
// own DNS responder there: names from the hosts file, from the nameserver, literals, and each
// way a lookup fails. No query leaves the machine.
struct ResolveCase {
    const char* name;
    const char* host;
    std::vector<std::string> endpoints; // the candidates' texts, sorted; none when it fails
    std::string failure;                // the failure's text, or empty
    bool asksTheNameserver;
};

void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

const testing_support::DnsAnswer bothFamilies{{"127.0.0.1"}, {"::1"}};
const testing_support::DnsAnswer ipv4Only{{"127.0.0.2"}, {}};
const testing_support::DnsAnswer ipv6Only{{}, {"::1"}};
const testing_support::DnsAnswer noAddress{{}, {}};
const testing_support::DnsAnswer failing{{}, {}, true};

const ResolveCase resolveCases[] = {
    {"LocalhostFromTheHostsFile", "localhost", {"127.0.0.1:1977", "[::1]:1977"}, "", false},
    {"Ipv4Literal", "127.0.0.1", {"127.0.0.1:1977"}, "", false},
    {"Ipv6Literal", "::1", {"[::1]:1977"}, "", false},
    {"BothFamiliesFromTheNameserver",
     "both.binarysend.test",
     {"127.0.0.1:1977", "[::1]:1977"},
     "",
     true},
    {"Ipv4OnlyFromTheNameserver", "v4.binarysend.test", {"127.0.0.2:1977"}, "", true},
    {"Ipv6OnlyFromTheNameserver", "v6.binarysend.test", {"[::1]:1977"}, "", true},
    {"NameTheNameserverDoesNotKnow",
     "no-such-host.invalid",
     {},
     "dial tcp: lookup no-such-host.invalid: no such host",
     true},
    {"NameWithoutAddresses",
     "empty.binarysend.test",
     {},
     "dial tcp: lookup empty.binarysend.test: no such host",
     true},
    {"NameserverFailure",
     "broken.binarysend.test",
     {},
     "dial tcp: lookup broken.binarysend.test: temporary failure in name resolution",
     true},
};

class Resolve : public testing_support::OnPrivateResolver,
                public testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, GivesTheCandidatesOrTheLookupText) {
    const ResolveCase& c = GetParam();
    testing_support::DnsResponder nameserver({{"both.binarysend.test", bothFamilies},
                                              {"v4.binarysend.test", ipv4Only},
                                              {"v6.binarysend.test", ipv6Only},
                                              {"empty.binarysend.test", noAddress},
                                              {"broken.binarysend.test", failing}});
    ASSERT_EQ(nameserver.failure(), "");
    std::vector<std::string> endpoints;
    const std::string failure = failureText([&] {
        for (const Endpoint& e : platform::resolve(c.host, 1977))
            endpoints.push_back(platform::endpointText(e));
    });
    std::sort(endpoints.begin(), endpoints.end());
    EXPECT_EQ(endpoints, c.endpoints);
    EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
    const std::vector<std::string> asked = nameserver.questions();
    if (c.asksTheNameserver) {
        EXPECT_NE(std::find(asked.begin(), asked.end(), std::string(c.host) + " A"), asked.end())
            << testing::PrintToString(asked);
    } else {
        EXPECT_EQ(asked, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve, testing::ValuesIn(resolveCases),
                         [](const testing::TestParamInfo<ResolveCase>& info) {
                             return std::string(info.param.name);
                         });

// The guard reads the environment once per process, so each case runs in a fresh one
// (a death test in the "threadsafe" style re-runs the test binary).
TEST(ProxyGuard, RefusesAProxyVariableInACgiEnvironmentBeforeConnecting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* requestMethod;
        const char* upper;
        const char* lower;
        const char* expected; // regular expression for the failure text
    };
    const Case cases[] = {
        {"GET", "http://proxy.example:3128", "", "refusing to use HTTP_PROXY in a CGI environment"},
        {"GET", "proxy.example:3128", "http://other:1",
         "refusing to use HTTP_PROXY in a CGI environment"},
        {"POST", "", "proxy.example", "refusing to use http_proxy in a CGI environment"},
        {"", "http://proxy.example:3128", "",
         "dial tcp 127.0.0.1:[0-9]+: connect: connection refused"},
        {"GET", "", "", "dial tcp 127.0.0.1:[0-9]+: connect: connection refused"},
        {"GET", "http://bad host", "", "dial tcp 127.0.0.1:[0-9]+: connect: connection refused"},
        {"GET", "proxy:port", "", "dial tcp 127.0.0.1:[0-9]+: connect: connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requestMethod) + " / " + c.upper + " / " + c.lower);
        EXPECT_EXIT(
            {
                RefusingPort refusing("127.0.0.1");
                ::setenv("REQUEST_METHOD", c.requestMethod, 1);
                ::setenv("HTTP_PROXY", c.upper, 1);
                ::setenv("http_proxy", c.lower, 1);
                std::string text = failureText([&] {
                    platform::openWebSocket("127.0.0.1", boundPort(refusing.socket.get()), 5s);
                });
                // Read once: changing the environment afterwards changes nothing.
                ::setenv("REQUEST_METHOD", c.requestMethod[0] == '\0' ? "GET" : "", 1);
                const std::string again = failureText([&] {
                    platform::openWebSocket("127.0.0.1", boundPort(refusing.socket.get()), 5s);
                });
                std::fprintf(stderr, "%s\n", text.c_str());
                std::exit(again == text ? 3 : 4);
            },
            ::testing::ExitedWithCode(3), c.expected);
    }
}

} // namespace
