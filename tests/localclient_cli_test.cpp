// localclient's command line, the real executable as a child process: --help describes every
// option, --help and --version report a standard output that fails them, a bad command line
// gets its error, the usage and status 2, every option in its --name=value form takes effect,
// and listening beyond the loopback host is warned of.
#include "tests/support/failure_text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"
#include "tests/support/process.hpp"

#include "binary/protocol.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Client;
using testing_support::failureText;
using testing_support::LocalClientProcess;
using testing_support::ProcessResult;
using testing_support::roundTripFailure;
using testing_support::runProcess;

// A test that starts a server ends within this, however it goes.
constexpr auto testLimit = 45s;

// The option names an option line of the usage text starts with ("  --name VALUE  text",
// "  --help, -h  text"); none for any other line.
std::vector<std::string> optionsOfLine(const std::string& line) {
    std::vector<std::string> names;
    std::istringstream words(line);
    for (std::string word; words >> word && word.rfind("-", 0) == 0;) {
        if (word.back() == ',') word.pop_back();
        names.push_back(word.substr(0, word.find('=')));
    }
    return names;
}

// The lines of the usage text that describe `option`: from the one that starts with it to the
// next one that starts with an option.
std::string usageEntry(const std::string& usage, const std::string& option) {
    std::istringstream in(usage);
    std::string entry;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> names = optionsOfLine(line);
        if (!names.empty()) inside = std::ranges::count(names, option) != 0;
        if (inside) entry += line + "\n";
    }
    return entry;
}

std::string usageText() {
    return runProcess(LOCALCLIENT_PATH, {"--help"}).out;
}

// ---- --help and --version ----

// Every option --help lists, each with words its entry must hold: its default as the text gives
// it (every option with a value or a setting has one), and its limits.
TEST(LocalClientCommandLine, HelpDescribesEveryOptionWithItsDefault) {
    const ProcessResult result = runProcess(LOCALCLIENT_PATH, {"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("usage: localclient [OPTION]...\n", 0), 0u) << result.out;
    const std::pair<std::string, std::vector<const char*>> options[] = {
        {"--host", {"(default 127.0.0.1)"}},
        {"--port", {"0 for any free one", "(default 1977)"}},
        {"--endpoints", {"at most 256", "(default 1)"}},
        {"--address-hex", {"192 hex digits", "once per endpoint", "(default: random)"}},
        {"--delay", {"milliseconds", "at most 86400000", "(default 0)"}},
        {"--latency", {"fixed:MS", "uniform:MIN,MAX", "exp:MEAN,HOPS", "(default fixed:0)"}},
        {"--loss", {"0 to 100", "(default 0)"}},
        {"--seed", {"(default: random)"}},
        {"--trace", {"(default off)"}},
        {"--exit-with-parent", {"as on SIGTERM", "(default off)"}},
        {"--max-message", {"(default 1073745920"}},
        {"--max-memory",
         {"32 KiB set aside", "12 KiB its own", "16 KiB its opening", "the message it waits for",
          "1/32", "at most 4 KiB", "at least 256K", "(default 2147483648"}},
        {"--max-connections",
         {"HTTP 503", "half of --max-memory",
          "(default: the descriptor limit less those the process", "33 with one endpoint",
          "lowered to fit)"}},
        {"--max-surbs", {"oldest", "(default 1024)"}},
        {"--max-queue", {"BYTES", "not read", "half", "one message", "(default 4194304: 4 MiB)"}},
        {"--write-timeout", {"SECONDS", "at most 86400", "(default 30)"}},
        {"--read-timeout", {"SECONDS", "at most 86400", "(default 30)"}},
        {"--min-rate", {"BYTES", "--read-timeout window", "(default 500)"}},
        {"--handshake-timeout", {"SECONDS", "at most 86400", "(default 30)"}},
        {"--allow-origin", {"scheme://host[:port]", "* for any", "HTTP 403", "(default: none)"}},
        {"--events",
         {"PATH", "JSON", "- for standard", "stops the server", "reader goes", "(default: none)"}},
        {"--events-queue", {"BYTES", "dropped and counted", "(default 4194304: 4 MiB)"}},
        {"--address-seed", {"guessable", "tests only", "(default: random addresses)"}},
        {"--control", {"PORT", "0 for", "HTTP, JSON", "(default: none)"}},
        {"--clock", {"real|manual", "starts at 0", "control API", "(default real)"}},
        {"--fault", {"K:FAULT", "fragment:N", "opening:KIND", "once per fault", "(default: none)"}},
        {"--help", {"-h", "show this text"}},
        {"--version", {"print the version"}},
    };
    for (const auto& [option, words] : options) {
        const std::string entry = usageEntry(result.out, option);
        EXPECT_NE(entry, "") << option << " is not described in:\n" << result.out;
        for (const char* word : words)
            EXPECT_NE(entry.find(word), std::string::npos) << option << ": " << word << "\n"
                                                           << entry;
    }
    // The table holds every option the text lists: none goes unchecked.
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& name : optionsOfLine(line)) {
            EXPECT_TRUE(
                name == "-h" ||
                std::ranges::any_of(options, [&](const auto& o) { return o.first == name; }))
                << name << " is listed by --help but not checked here";
        }
    }
    EXPECT_EQ(std::ranges::count(result.out, '('), std::ranges::count(result.out, ')'))
        << result.out;
}

// With standard output on /dev/full, or a pipe whose reader has gone, --help and --version
// fail the way GNU tools do: status 1 and one line on standard error saying why.
TEST(LocalClientCommandLine, HelpAndVersionReportAFailedWrite) {
    const std::string version = "localclient " BINARYSEND_VERSION "\n";
    const std::pair<std::vector<std::string>, std::string> commandLines[] = {
        {{"--help"}, usageText()},
        {{"-h"}, usageText()},
        {{"--version"}, version},
        {{"--port", "0", "--version"}, version},
    };
    for (const auto& [arguments, text] : commandLines) {
        SCOPED_TRACE(arguments.back());
        const ProcessResult written = runProcess(LOCALCLIENT_PATH, arguments);
        EXPECT_EQ(written.exitStatus, 0);
        EXPECT_EQ(written.out, text);
        EXPECT_EQ(written.err, "");

        testing_support::ProcessOptions full;
        full.stdoutFile = "/dev/full";
        const ProcessResult onFull = runProcess(LOCALCLIENT_PATH, arguments, full);
        EXPECT_EQ(onFull.exitStatus, 1);
        EXPECT_EQ(onFull.signal, 0);
        EXPECT_EQ(onFull.err, "localclient: write error: No space left on device\n");

        // localclient ignores SIGPIPE itself, so the write fails with EPIPE.
        testing_support::ProcessOptions gone;
        gone.stdoutReaderGone = true;
        const ProcessResult readerGone = runProcess(LOCALCLIENT_PATH, arguments, gone);
        EXPECT_EQ(readerGone.exitStatus, 1);
        EXPECT_EQ(readerGone.signal, 0);
        EXPECT_EQ(readerGone.err, "localclient: write error: Broken pipe\n");
    }
}

// ---- Bad command lines ----

TEST(LocalClientCommandLine, BadCommandLinesGetTheirErrorTheUsageAndStatus2) {
    const std::string usage = usageText();
    ASSERT_NE(usage, "");
    const std::pair<std::vector<std::string>, std::string> commandLines[] = {
        {{"--no-such-option"}, "unknown option --no-such-option"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"--trace=yes"}, "unknown option --trace=yes"},
        {{"--help=yes"}, "unknown option --help=yes"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "0", "--host"}, "--host needs a value"},
        {{"--port=65536"}, "invalid value for --port: 65536 (a whole number from 0 to 65535)"},
        {{"--port", "12x"}, "invalid value for --port: 12x (a whole number from 0 to 65535)"},
        {{"--port="}, "invalid value for --port:  (a whole number from 0 to 65535)"},
        {{"--max-memory", "12Q"},
         "invalid value for --max-memory: 12Q (a byte count from 1 up: digits with an optional K, "
         "M or G suffix)"},
        {{"--max-surbs=-1"},
         "invalid value for --max-surbs: -1 (a whole number from 1 to 4294967296)"},
        {{"--address-hex", "abcd"}, "--address-hex needs exactly 192 hex digits"},
        // The caps of a day, each error saying where it is.
        {{"--delay", "86400001"}, "invalid value for --delay: 86400001 (at most 86400000)"},
        {{"--delay=soon"},
         "invalid value for --delay: soon (whole milliseconds from 0 to 86400000)"},
        {{"--write-timeout", "86401"}, "invalid value for --write-timeout: 86401 (at most 86400)"},
        {{"--read-timeout", "90000"}, "invalid value for --read-timeout: 90000 (at most 86400)"},
        {{"--handshake-timeout=99999999999999999999999"},
         "invalid value for --handshake-timeout: 99999999999999999999999 (at most 86400)"},
        {{"--write-timeout", "soon"},
         "invalid value for --write-timeout: soon (whole seconds from 1 to 86400)"},
        {{"--read-timeout", "0"},
         "invalid value for --read-timeout: 0 (whole seconds from 1 to 86400)"},
        {{"--handshake-timeout", "-5"},
         "invalid value for --handshake-timeout: -5 (whole seconds from 1 to 86400)"},
        // The network's options and how they go together.
        {{"--endpoints", "257"}, "invalid value for --endpoints: 257 (at most 256)"},
        {{"--endpoints=0"}, "invalid value for --endpoints: 0 (a whole number from 1 to 256)"},
        {{"--address-hex", std::string(192, 'a'), "--address-hex", std::string(192, 'b')},
         "--address-hex given 2 times for 1 endpoint"},
        {{"--endpoints", "2", "--address-hex", std::string(192, 'a'), "--address-hex",
          std::string(192, 'A')},
         "--address-hex: endpoints 1 and 2 have the same address"},
        {{"--delay", "5", "--latency", "fixed:5"},
         "--delay and --latency cannot be given together (--delay MS is --latency fixed:MS)"},
        {{"--latency", "uniform:9,1"},
         "invalid value for --latency: uniform:9,1 (uniform:MIN,MAX needs MIN <= MAX)"},
        // A delay's form and its range are two rules, each named when it is broken.
        {{"--latency", "fixed:1e-300"},
         "invalid value for --latency: fixed:1e-300 (invalid delay 1e-300 (milliseconds: digits "
         "with an optional decimal point such as 2.5, without sign or exponent))"},
        {{"--latency", "uniform:1,86400000.5"},
         "invalid value for --latency: uniform:1,86400000.5 (invalid delay 86400000.5 "
         "(milliseconds, at most 86400000))"},
        {{"--latency=normal:5"},
         "invalid value for --latency: normal:5 (expected fixed:MS, uniform:MIN,MAX, exp:MEAN or "
         "exp:MEAN,HOPS)"},
        {{"--loss", "101"},
         "invalid value for --loss: 101 (a percentage from 0 to 100, digits with an optional "
         "decimal point such as 1.5, without %)"},
        {{"--port", "65535", "--endpoints", "2"},
         "--port 65535 with --endpoints 2 would listen past port 65535"},
        {{"--seed", "-1"},
         "invalid value for --seed: -1 (a whole number from 0 to 18446744073709551615)"},
        // The memory budget too small for what it must set aside, naming what would do.
        {{"--max-memory", "1"},
         "--max-memory 1 is too small for one connection and the reserve for small messages: "
         "it must be at least 262144"},
        {{"--max-memory", "262143"},
         "--max-memory 262143 is too small for one connection and the reserve for small "
         "messages: it must be at least 262144"},
        {{"--max-memory", "64M", "--max-connections", "1025"},
         "--max-connections 1025 does not fit --max-memory 67108864: what is set aside for each "
         "connection, 32768 bytes, may take at most half of it (at most 1024 connections, or "
         "--max-memory at least 67174400)"},
        {{"--max-connections=100000"},
         "--max-connections 100000 does not fit --max-memory 2147483648: what is set aside for "
         "each connection, 32768 bytes, may take at most half of it (at most 32768 connections, "
         "or --max-memory at least 6553600000)"},
        // Origins as a browser sends them, or *.
        {{"--allow-origin", "localhost:8000"},
         "invalid value for --allow-origin: localhost:8000 (scheme://host[:port] as a browser "
         "sends it, with no path, or *)"},
        {{"--allow-origin", "http://localhost:8000/"},
         "invalid value for --allow-origin: http://localhost:8000/ (scheme://host[:port] as a "
         "browser sends it, with no path, or *)"},
        {{"--allow-origin=http://localhost:"},
         "invalid value for --allow-origin: http://localhost: (scheme://host[:port] as a browser "
         "sends it, with no path, or *)"},
        {{"--allow-origin", "http://localhost:65536"},
         "invalid value for --allow-origin: http://localhost:65536 (scheme://host[:port] as a "
         "browser sends it, with no path, or *)"},
        {{"--allow-origin", "http://"},
         "invalid value for --allow-origin: http:// (scheme://host[:port] as a browser sends it, "
         "with no path, or *)"},
        {{"--allow-origin", "**"},
         "invalid value for --allow-origin: ** (scheme://host[:port] as a browser sends it, with "
         "no path, or *)"},
        {{"--address-seed", "1", "--address-hex", std::string(192, 'a')},
         "--address-seed and --address-hex cannot be given together"},
        {{"--address-seed", "x"},
         "invalid value for --address-seed: x (a whole number from 0 to 18446744073709551615)"},
        {{"--events="}, "invalid value for --events:  (a path, or - for standard output)"},
    };
    for (const auto& [arguments, error] : commandLines) {
        std::string shown;
        for (const std::string& argument : arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown);
        const ProcessResult result = runProcess(LOCALCLIENT_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, "localclient: " + error + "\n" + usage);
        EXPECT_EQ(result.out, "");
    }
}

// Every option that takes a value says, for a bad one, what it takes: its form and its range.
// The table has a row for each option --help lists with a value, so a new option needs one.
TEST(LocalClientCommandLine, EveryOptionsBadValueSaysWhatItTakes) {
    const std::string usage = usageText();
    const std::string bytes = "a byte count from 1 up: digits with an optional K, M or G suffix";
    const std::string seconds = "whole seconds from 1 to 86400";
    const std::string seed = "a whole number from 0 to 18446744073709551615";
    const std::string count = "a whole number from 1 to 4294967296";
    const std::string origin = "scheme://host[:port] as a browser sends it, with no path, or *";
    const std::tuple<std::string, std::string, std::string> table[] = {
        // option, a bad value, what it takes
        {"--host", "", "an address or a name to listen on"},
        {"--port", "-1", "a whole number from 0 to 65535"},
        {"--endpoints", "two", "a whole number from 1 to 256"},
        {"--address-hex", "abc", ""}, // "--address-hex needs exactly 192 hex digits"
        {"--delay", "1.5", "whole milliseconds from 0 to 86400000"},
        {"--latency", "fixed", "expected fixed:MS, uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS"},
        {"--loss", "5%",
         "a percentage from 0 to 100, digits with an optional decimal point such as 1.5, "
         "without %"},
        {"--seed", "18446744073709551616", seed},
        {"--max-message", "0", bytes},
        {"--max-memory", "1T", bytes},
        {"--max-connections", "0", count},
        {"--max-surbs", "4294967297", count},
        {"--max-queue", "0", bytes},
        {"--write-timeout", "1m", seconds},
        {"--read-timeout", "", seconds},
        {"--min-rate", "fast",
         "bytes a second: digits with an optional K, M or G suffix, 0 for no minimum"},
        {"--handshake-timeout", "0", seconds},
        {"--allow-origin", "example.org", origin},
        {"--events", "", "a path, or - for standard output"},
        {"--events-queue", "-4M", bytes},
        {"--address-seed", "0x10", seed},
        {"--clock", "fast", "real or manual"},
        {"--control", "65536", "a whole number from 0 to 65535"},
        {"--fault", "1:dup",
         "unknown fault dup (fragment, ping, stall, reset, close, frame, response, duplicate, "
         "opening)"},
    };
    std::set<std::string> covered;
    for (const auto& [option, value, takes] : table) {
        SCOPED_TRACE(option + "=" + value);
        covered.insert(option);
        const ProcessResult result = runProcess(LOCALCLIENT_PATH, {option + "=" + value});
        EXPECT_EQ(result.exitStatus, 2);
        const std::string error =
            takes.empty() ? option + " needs exactly 192 hex digits"
                          : "invalid value for " + option + ": " + value + " (" + takes + ")";
        EXPECT_EQ(result.err, "localclient: " + error + "\n" + usage);
    }
    // The options --help shows with a value ("  --port N ...").
    std::regex const withValue(R"(^  (--[a-z-]+) [A-Z])");
    for (const std::string& line : testing_support::lines(usage)) {
        std::smatch match;
        if (std::regex_search(line, match, withValue)) {
            EXPECT_EQ(covered.count(match[1]), 1U) << match[1] << " has no row in the table";
        }
    }
}

// An option that takes one value, given twice, is a command-line error that names it and both
// values, whether the values differ or not; the options given once per item stay repeatable.
TEST(LocalClientCommandLine, AnOptionOfOneValueGivenTwiceIsAnError) {
    const std::string usage = usageText();
    const std::pair<std::vector<std::string>, std::string> commandLines[] = {
        {{"--loss", "20", "--loss", "30"}, "--loss given more than once (20, then 30)"},
        {{"--port=0", "--port", "0"}, "--port given more than once (0, then 0)"},
        {{"--seed", "1", "--trace", "--seed=2"}, "--seed given more than once (1, then 2)"},
        {{"--events", "a", "--events", "-"}, "--events given more than once (a, then -)"},
        {{"--max-memory", "1G", "--max-memory", "2G"},
         "--max-memory given more than once (1G, then 2G)"},
    };
    for (const auto& [arguments, error] : commandLines) {
        SCOPED_TRACE(error);
        const ProcessResult result = runProcess(LOCALCLIENT_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, "localclient: " + error + ": it takes one value\n" + usage);
    }
    // Given once per endpoint, once per origin: still accepted (checked up to the start).
    LocalClientProcess process(LOCALCLIENT_PATH,
                               testing_support::LocalClientLaunch{
                                   {"--endpoints", "2", "--address-hex", std::string(192, 'a'),
                                    "--address-hex", std::string(192, 'b'), "--allow-origin",
                                    "http://a.example", "--allow-origin=http://b.example"}});
    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.stop(), 0) << process.log();
}

// ---- Starting ----

// Whether this machine can listen on ::1 (IPv6 may be turned off).
bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// localclient has no access control: listening where other machines can reach it gets a warning
// right after the listening line; the loopback host, in any spelling, does not. Options at
// their caps are accepted.
TEST(LocalClientCommandLine, ListeningBeyondTheLoopbackHostIsWarnedOf) {
    testing_support::Watchdog watchdog(testLimit, "hosts");
    const std::string warned = ": other machines can reach it, and it has no access control";
    struct Start {
        std::vector<std::string> arguments;
        std::string warning; // after "localclient: warning: listening on ", or none
        bool ipv6 = false;
    };
    const Start starts[] = {
        {{}, ""},
        {{"--host", "127.0.0.1"}, ""},
        {{"--host", "127.1.2.3"}, ""},
        {{"--host", "localhost"}, ""},
        {{"--host", "::1"}, "", true},
        {{"--host", "::ffff:127.0.0.1"}, "", true},
        {{"--host", "0.0.0.0"}, "0.0.0.0"},
        {{"--host=::"}, "[::]", true},
        // The control API listens on --host too, and is named.
        {{"--host", "0.0.0.0", "--control", "0"},
         "0.0.0.0: other machines can reach it and its control API (--control), and neither "
         "has access control"},
        {{"--host", "127.0.0.1", "--control", "0"}, ""},
        {{"--delay", "86400000", "--write-timeout", "86400", "--read-timeout", "86400",
          "--handshake-timeout", "86400"},
         ""},
    };
    const bool ipv6 = ipv6Loopback();
    for (const Start& start : starts) {
        std::string shown;
        for (const std::string& argument : start.arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown);
        if (start.ipv6 && !ipv6) {
            std::printf("skipped without IPv6: %s\n", shown.c_str());
            continue;
        }
        std::optional<LocalClientProcess> server;
        try {
            server.emplace(LOCALCLIENT_PATH, testing_support::LocalClientLaunch{start.arguments});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(server->stop(), 0);
        std::vector<std::string> lines;
        std::istringstream log(server->log());
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("localclient: listening on ws://", 0), 0u) << lines[0];
        const std::vector<std::string> warnings =
            testing_support::linesContaining(server->log(), "warning");
        if (start.warning.empty()) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        } else {
            const std::string warning =
                "localclient: warning: listening on " + start.warning +
                (start.warning.find("control API") == std::string::npos ? warned : "");
            EXPECT_EQ(warnings, std::vector<std::string>{warning});
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1], warning) << "right after the listening line";
        }
    }
}

// The lines after the listening line: the network model whenever --latency or --loss is given
// (0 included), and the cap when the descriptor limit (4096 here, so 4063 connections: 33 are kept)
// allows more than what is set aside for them (32 KiB each) fits in half of --max-memory. A lowered
// cap takes effect; a budget at its smallest starts.
TEST(LocalClientCommandLine, StartUpLinesNameTheModelAndALoweredCap) {
    testing_support::Watchdog watchdog(testLimit, "start-up lines");
    struct Start {
        std::vector<std::string> arguments;
        std::vector<std::string> lines; // after the listening line, each a prefix
        std::uint64_t cap = 0;          // checked when not 0: this many let in, then 503
    };
    const std::string lowered = "localclient: --max-connections lowered to ";
    const std::string share = "what is set aside for each connection, 32768 bytes, may take at "
                              "most half of --max-memory";
    const Start starts[] = {
        {{}, {}},
        {{"--loss", "0"}, {"localclient: network model: latency fixed:0 ms, loss 0%, seed "}},
        {{"--loss=0", "--seed", "7"},
         {"localclient: network model: latency fixed:0 ms, loss 0%, seed 7"}},
        {{"--max-memory", "64M"}, {lowered + "1024 (the descriptor limit allows 4063): " + share}},
        {{"--max-memory", "64M", "--max-connections", "1024"}, {}},
        {{"--max-memory", "266272768"}, {}}, // room for all 4063
        {{"--max-memory", "266272767"},
         {lowered + "4062 (the descriptor limit allows 4063): " + share}},
        {{"--max-memory", "256K"}, {lowered + "4 (the descriptor limit allows 4063): " + share}, 4},
    };
    for (const Start& start : starts) {
        std::string shown;
        for (const std::string& argument : start.arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown);
        testing_support::LocalClientLaunch launch{
            testing_support::withTestAddress(start.arguments)};
        launch.fileLimit = 4096;
        std::optional<LocalClientProcess> server;
        try {
            server.emplace(LOCALCLIENT_PATH, launch);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        if (start.cap != 0) {
            std::vector<Client> held;
            for (std::uint64_t i = 0; i < start.cap; ++i)
                held.push_back(Client::open(server->port()));
            EXPECT_EQ(failureText([&] { Client::open(server->port(), 5s); }),
                      "websocket: bad handshake");
            testing_support::expectServed(held.back());
        } else {
            EXPECT_EQ(roundTripFailure(server->port(), "file"), "");
        }
        EXPECT_EQ(server->stop(), 0);
        // The start-up lines: those before the first connection's.
        std::vector<std::string> lines;
        std::istringstream log(server->log());
        for (std::string line; std::getline(log, line) && line.rfind("[conn ", 0) != 0;)
            lines.push_back(line);
        ASSERT_GE(lines.size(), 1u) << server->log();
        EXPECT_EQ(lines[0].rfind("localclient: listening on ws://", 0), 0u) << lines[0];
        const std::vector<std::string> after(lines.begin() + 1, lines.end());
        ASSERT_EQ(after.size(), start.lines.size()) << server->log();
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i].substr(0, start.lines[i].size()), start.lines[i]);
    }
}

// Every option in its --name=value form, each shown to take effect.
TEST(LocalClientCommandLine, NameEqualsValueFormsTakeEffect) {
    testing_support::Watchdog watchdog(testLimit, "name=value forms");
    LocalClientProcess server(
        LOCALCLIENT_PATH,
        {{"--port=0", "--host=127.0.0.1", "--address-hex=" + testing_support::testAddressHex,
          "--delay=0", "--max-message=64K", "--max-memory=1G", "--max-connections=4",
          "--max-surbs=2", "--write-timeout=5", "--handshake-timeout=5", "--trace"}});
    const std::uint16_t port = server.port();
    EXPECT_EQ(roundTripFailure(port, "file"), "");

    Client client = Client::open(port);
    testing_support::expectServed(client);
    // --max-surbs=2: of three SURBs handed out, the oldest is forgotten.
    std::vector<std::string> surbs;
    for (int i = 0; i < 3; ++i) {
        testing_support::sendToSelf(client, "x", true);
        const platform::Buffer received = client.receive();
        const auto surb = protocol::parseReceived(received.view()).replySURB;
        ASSERT_TRUE(surb);
        surbs.emplace_back(*surb);
    }
    client.send(protocol::makeReplyRequest("late", surbs[0]));
    EXPECT_EQ(client.receive().view(), "\x00unknown reply SURB"s);
    client.send(protocol::makeReplyRequest("kept", surbs[1]));
    EXPECT_EQ(protocol::parseReceived(client.receive().view()).message, "kept");

    // --max-connections=4: three more besides this one (once the round trip's is gone), then
    // a refusal.
    const auto deadline = Clock::now() + 3s;
    while (testing_support::linesContaining(server.log(), "] closed").empty() &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::vector<Client> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(Client::open(port));
    EXPECT_EQ(failureText([&] { Client::open(port, 5s); }), "websocket: bad handshake");
    EXPECT_TRUE(server.waitForLog(
        "localclient: refusing new connections: at the connection cap (--max-connections 4)", 2s));

    // --max-message=64K.
    EXPECT_EQ(failureText([&] {
                  testing_support::sendToSelf(client, testing_support::patterned(65536), false);
                  client.receive(5s);
              }),
              "websocket: close 1009 (message too big): message over --max-message (65536 bytes)");
    EXPECT_EQ(server.stop(), 0);
}

} // namespace

// ---- Stopping with the processes around it ----

namespace {

// Quoted for the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// How often `line` is a whole line of `log`.
std::size_t linesEqualTo(const std::string& log, const std::string& line) {
    const auto all = testing_support::lines(log);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

constexpr std::string_view parentEnded =
    "localclient: the process that started it ended (--exit-with-parent); stopping";

} // namespace

// --exit-with-parent: the process that started localclient ends (a test runner that crashed),
// and localclient stops as on SIGTERM, with status 0. The test adopts it (as a subreaper), so
// that it can tell its exit status.
TEST(LocalClientLifelines, ExitWithParentStopsWhenTheParentEnds) {
    testing_support::Watchdog watchdog(testLimit, "exit with parent");
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    struct Adopted {
        ~Adopted() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } adopted;
    testing_support::TemporaryDirectory directory;
    const auto log = directory.path() / "log";
    // The parent starts it, waits for its listening line, and ends.
    const std::string script = quoted(LOCALCLIENT_PATH) + " --port 0 --exit-with-parent 2>" +
                               quoted(log.string()) +
                               " & echo $!\n"
                               "for i in $(seq 400); do grep -q 'listening on' " +
                               quoted(log.string()) + " && exit 0; sleep 0.05; done\nexit 1\n";
    const ProcessResult parent = runProcess("/bin/bash", {"-c", script});
    ASSERT_EQ(parent.exitStatus, 0) << parent.err;
    const pid_t pid = static_cast<pid_t>(std::stol(parent.out));
    int status = 0;
    pid_t waited = 0;
    const auto deadline = Clock::now() + testing_support::scaled(20s);
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const std::string logged = testing_support::readBytes(log).value_or("");
    ASSERT_EQ(waited, pid) << "still running after its parent ended:\n" << logged;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(linesEqualTo(logged, std::string(parentEnded)), 1U) << logged;
}

// A parent that is gone before localclient watches it is noticed at start: an orphan is
// adopted before it runs (here by the init of a PID namespace of its own, process 1).
TEST(LocalClientLifelines, ExitWithParentNoticesAParentGoneAtStart) {
    testing_support::Watchdog watchdog(testLimit, "parent gone at start");
    std::vector<std::string> unshare{"--pid", "--fork", "--kill-child"};
    if (::geteuid() != 0) unshare.insert(unshare.begin(), "--map-root-user");
    if (runProcess("/usr/bin/unshare",
                   [&] {
                       auto arguments = unshare;
                       arguments.push_back("true");
                       return arguments;
                   }())
            .exitStatus != 0)
        GTEST_SKIP() << "no PID namespace of its own can be had here (unshare --pid)";
    testing_support::TemporaryDirectory directory;
    const auto log = directory.path() / "log";
    // The inner shell is orphaned at once and adopted by the namespace's init before it starts
    // localclient; the init waits for the stopping line.
    const std::string inner = "sleep 0.3; exec " + quoted(LOCALCLIENT_PATH) +
                              " --port 0 --exit-with-parent 2>" + quoted(log.string());
    const std::string script = "(sh -c " + quoted(inner) +
                               " &)\n"
                               "for i in $(seq 400); do grep -q 'stopping' " +
                               quoted(log.string()) +
                               " 2>/dev/null && exit 0; sleep 0.05; done\n"
                               "exit 1\n";
    auto arguments = unshare;
    arguments.insert(arguments.end(), {"/bin/sh", "-c", script});
    const ProcessResult result = runProcess("/usr/bin/unshare", arguments);
    const std::string logged = testing_support::readBytes(log).value_or("");
    EXPECT_EQ(result.exitStatus, 0) << result.err << logged;
    EXPECT_EQ(linesEqualTo(logged, std::string(parentEnded)), 1U) << logged;
}

// With --events -, a reader of standard output that goes away (`| head -n 1`) stops
// localclient as SIGTERM does, with one line on the log and status 0; what the reader took is
// whole lines.
TEST(LocalClientLifelines, EventsOnStandardOutputStopWhenTheirReaderGoes) {
    testing_support::Watchdog watchdog(testLimit, "events reader gone");
    testing_support::TemporaryDirectory directory;
    const auto log = directory.path() / "log";
    const std::string script = quoted(LOCALCLIENT_PATH) + " --port 0 --endpoints 3 --events - 2>" +
                               quoted(log.string()) +
                               " | head -n 1\necho \"status ${PIPESTATUS[0]}\"\n";
    const ProcessResult result = runProcess("/bin/bash", {"-c", script});
    const std::string logged = testing_support::readBytes(log).value_or("");
    ASSERT_FALSE(result.timedOut) << "still running without a reader:\n" << logged;
    const auto out = testing_support::lines(result.out);
    ASSERT_EQ(out.size(), 2U) << result.out;
    EXPECT_TRUE(std::regex_match(
        out[0], std::regex(R"(\{"t":[0-9.]+,"event":"listening","endpoint":1,"url":"ws://[^"]+",)"
                           R"("address":"[0-9a-f]{192}"\})")))
        << out[0];
    EXPECT_EQ(out[1], "status 0") << logged;
    EXPECT_EQ(linesEqualTo(logged, "localclient: standard output (--events -) was closed by its "
                                   "reader; stopping"),
              1U)
        << logged;
}
