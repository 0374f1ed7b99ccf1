// The two-party example of localclient's manual, run exactly as written: its commands, in the
// order and roles the manual gives them, on the default ports of a private network; what each
// party prints, and the trace, must be what the manual shows. localclient-peer(1) shows the
// same example: its commands and what the parties print must be the manual's.
#include "tests/support/files.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ManualExample = testing_support::OnPrivateNetwork;
using testing_support::lines;

// The lines of the fenced block that follows the marker "<!-- KIND: NAME -->".
std::vector<std::string> block(std::string const& manual, std::string const& name,
                               std::string const& kind = "two-party example") {
    std::string const marker = "<!-- " + kind + ": " + name + " -->\n```\n";
    auto const start = manual.find(marker);
    EXPECT_NE(start, std::string::npos) << "no block " << name << " in the manual";
    if (start == std::string::npos) return {};
    auto const end = manual.find("```\n", start + marker.size());
    std::istringstream in(manual.substr(start + marker.size(), end - start - marker.size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What differs from run to run: addresses, SURBs, the clients' ports.
std::string normalized(std::string line) {
    static std::regex const address("address [0-9a-f]{192}");
    static std::regex const prefix(
        "(address 96 bytes|surb 32 bytes) \\(([0-9a-f]{2} ){4}\\.\\.\\.\\)");
    static std::regex const port("from 127\\.0\\.0\\.1:[0-9]+");
    line = std::regex_replace(line, address, "address HEX");
    line = std::regex_replace(line, prefix, "$1 (..)");
    return std::regex_replace(line, port, "from 127.0.0.1:PORT");
}

std::string quoted(std::filesystem::path const& path) {
    std::string out(1, '\'');
    out += path.string();
    out += '\'';
    return out;
}

TEST_F(ManualExample, TwoPartiesRunAsTheManualShows) {
    auto const manual = testing_support::readBytes(MANUAL_PATH).value_or("");
    auto const commands = block(manual, "commands");
    ASSERT_EQ(commands.size(), 4U);

    // Each command in its role: the server and party B stay in the background, each started
    // once the one before is ready, as a user in several terminals would.
    std::string script =
        "set -u\nexport PATH=" + quoted(std::filesystem::path(LOCALCLIENT_PATH).parent_path()) +
        ":" + quoted(std::filesystem::path(PEER_PATH).parent_path()) + ":\"$PATH\"\n";
    auto waitFor = [](std::string const& pattern, std::string const& file) {
        return "for i in $(seq 200); do grep -q -- '" + pattern + "' " + file +
               " 2>/dev/null && break; sleep 0.05; done\n";
    };
    for (auto const& command : commands) {
        if (command.rfind("localclient ", 0) == 0) {
            script += command + " 2>trace.log &\nserver=$!\n" +
                      waitFor("(endpoint 2, address", "trace.log");
        } else if (command.rfind("localclient-peer receive", 0) == 0) {
            script +=
                command + " >b.out 2>b.err &\nb=$!\n" + waitFor("waiting for a message", "b.out");
        } else if (command.rfind("localclient-peer send", 0) == 0) {
            // Stopped once the three connections' ends are logged: a stop that came first would
            // close them itself.
            script += command +
                      " >a.out 2>a.err\nwait $b\n"
                      "for i in $(seq 400); do [ \"$(grep -c '] closed: ' trace.log)\" -ge 3 ] && "
                      "break; sleep 0.05; done\nkill -TERM $server\nwait $server\n";
        } else {
            script += command + "\n";
        }
    }
    testing_support::TemporaryDirectory directory;
    testing_support::ProcessOptions options;
    options.workingDirectory = directory.path();
    auto const result = testing_support::runProcess("/bin/bash", {"-c", script}, options);
    auto const read = [&](char const* name) {
        return testing_support::readBytes(directory.path() / name).value_or("");
    };
    ASSERT_EQ(result.exitStatus, 0)
        << result.err << read("a.err") << read("b.err") << read("trace.log");

    EXPECT_EQ(lines(read("a.out")), block(manual, "A"));
    EXPECT_EQ(lines(read("b.out")), block(manual, "B"));
    EXPECT_EQ(read("received_file"), read("dummy_file"));

    // The trace, but for what differs between runs, the stopping line, and the half-close
    // line of `localclient-peer address`, which sends its request and its end of stream at once
    // and is said to half-close only when the end is read before the answer is written; the
    // last two connections close in either order.
    std::vector<std::string> expected;
    for (auto const& line : block(manual, "trace"))
        expected.push_back(normalized(line));
    std::vector<std::string> actual;
    for (auto const& line : lines(read("trace.log")))
        if (line.rfind("localclient: stopping", 0) != 0 &&
            line.find("] the client shut its sending side; ") == std::string::npos)
            actual.push_back(normalized(line));
    ASSERT_EQ(actual.size(), expected.size()) << read("trace.log");
    std::sort(actual.end() - 2, actual.end());
    std::sort(expected.end() - 2, expected.end());
    EXPECT_EQ(actual, expected) << read("trace.log");
}

// The text of the fenced block (```, or ```python) that follows the line "<!-- NAME -->".
std::string fencedBlock(std::string const& manual, std::string const& name) {
    std::string const marker = "<!-- " + name + " -->\n```";
    auto const start = manual.find(marker);
    EXPECT_NE(start, std::string::npos) << "no block " << name << " in the manual";
    if (start == std::string::npos) return {};
    auto const body = manual.find('\n', start + marker.size()) + 1;
    auto const end = manual.find("\n```\n", body - 1);
    return manual.substr(body, end + 1 - body);
}

// The manual's Python example of a test suite, as written, with Debian's python3 and its
// websockets module, localclient on the PATH: it passes its assertions and prints what the
// manual shows.
TEST_F(ManualExample, PythonTestSuiteRunsAsWritten) {
    if (testing_support::runProcess("/usr/bin/python3", {"-c", "import websockets"}).exitStatus !=
        0)
        GTEST_SKIP() << "/usr/bin/python3 has no websockets module (scripts/setup installs "
                        "python3-websockets)";
    auto const manual = testing_support::readBytes(MANUAL_PATH).value_or("");
    auto const program = fencedBlock(manual, "python example: program");
    ASSERT_FALSE(program.empty());
    testing_support::TemporaryDirectory directory;
    testing_support::writeBytes(directory.path() / "example.py", program);
    testing_support::ProcessOptions options;
    options.workingDirectory = directory.path();
    char const* path = std::getenv("PATH");
    options.environment.push_back(
        "PATH=" + std::filesystem::path(LOCALCLIENT_PATH).parent_path().string() + ":" +
        (path != nullptr ? path : "/usr/bin:/bin"));
    auto const result = testing_support::runProcess("/usr/bin/python3", {"example.py"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(result.out, fencedBlock(manual, "python example: output"));
}

// The lines of the page's example blocks (.EX to .EE), roff's escapes for a minus, a quote and
// a backslash read back as the characters.
std::vector<std::string> exampleLines(std::string const& page) {
    std::vector<std::string> out;
    bool inExample = false;
    for (std::string line : lines(page)) {
        if (line == ".EX") {
            inExample = true;
        } else if (line == ".EE") {
            inExample = false;
        } else if (inExample) {
            for (auto const& [escape, character] :
                 {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}}) {
                for (auto at = line.find(escape); at != std::string::npos;
                     at = line.find(escape, at + character.size()))
                    line.replace(at, escape.size(), character);
            }
            out.push_back(line);
        }
    }
    return out;
}

TEST(ManualExamplePage, ShowsTheManualsCommandsAndOutput) {
    auto const manual = testing_support::readBytes(MANUAL_PATH).value_or("");
    auto const page = testing_support::readBytes(PEER_PAGE_PATH).value_or("");
    ASSERT_FALSE(page.empty()) << "cannot read " << PEER_PAGE_PATH;
    // The page prompts each command with "$ ", then shows A's output, then B's.
    std::vector<std::string> expected;
    for (auto const& command : block(manual, "commands"))
        expected.push_back("$ " + command);
    for (auto const& name : {"A", "B"})
        for (auto const& line : block(manual, name))
            expected.push_back(line);
    EXPECT_EQ(exampleLines(page), expected);
}

} // namespace

// The walkthrough of "Steering the network from a test": a fenced block whose "$ " lines are
// commands and whose other lines are what the command before them prints. Run in order in one
// shell, in a folder of its own: the localclient command (ending in &) in the background until
// its control line is out, any other background command until it prints, the rest in the
// foreground with what they print compared line by line.
struct Step {
    std::string command;
    std::vector<std::string> printed;
};

std::vector<Step> steps(std::vector<std::string> const& block) {
    std::vector<Step> out;
    for (auto const& line : block) {
        if (line.rfind("$ ", 0) == 0)
            out.push_back({line.substr(2), {}});
        else if (!out.empty())
            out.back().printed.push_back(line);
    }
    return out;
}

// What differs from run to run in the control API's answers and the events: addresses, the
// events' times, the clients' ports and the answers' events counts (the connections of the
// peer programs open and close as they go).
std::string normalizedControl(std::string line) {
    static std::regex const events(",\"events\":[0-9]+\\}$");
    line = std::regex_replace(line, events, ",\"events\":N}");
    static std::regex const address("\"address\":\"[0-9a-f]{192}\"");
    static std::regex const t("^\\{\"t\":[0-9.]+,");
    static std::regex const peer("\"peer\":\"127\\.0\\.0\\.1:[0-9]+\"");
    line = std::regex_replace(line, address, "\"address\":\"HEX\"");
    line = std::regex_replace(line, t, "{\"t\":T,");
    return std::regex_replace(line, peer, "\"peer\":\"127.0.0.1:PORT\"");
}

TEST_F(ManualExample, SteeringRunsAsTheManualShows) {
    auto const manual = testing_support::readBytes(MANUAL_PATH).value_or("");
    auto const walk = steps(block(manual, "walkthrough", "control API"));
    ASSERT_GE(walk.size(), 10U);

    std::string script =
        "set -u\nexport PATH=" + quoted(std::filesystem::path(LOCALCLIENT_PATH).parent_path()) +
        ":" + quoted(std::filesystem::path(PEER_PATH).parent_path()) + ":\"$PATH\"\n";
    auto waitFor = [](std::string const& pattern, std::string const& file) {
        return "for i in $(seq 400); do grep -q -- '" + pattern + "' " + file +
               " 2>/dev/null && break; sleep 0.05; done\n";
    };
    bool server = false;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        auto command = walk[i].command;
        bool const background = command.size() > 2 && command.substr(command.size() - 2) == " &";
        if (background) command.resize(command.size() - 2);
        auto const n = std::to_string(i);
        if (background && command.rfind("localclient ", 0) == 0) {
            script += command + " 2>trace.log &\nserver=$!\n" + waitFor("control on", "trace.log");
            server = true;
        } else if (background) {
            script += command + " >bg" + n + ".out 2>&1 &\n" + waitFor(".", "bg" + n + ".out");
        } else {
            script += command + " >out" + n + ".txt 2>>err.txt\n";
        }
    }
    ASSERT_TRUE(server) << "no localclient command in the background";
    script += "kill -TERM $server\nwait $server\n";

    testing_support::TemporaryDirectory directory;
    testing_support::ProcessOptions options;
    options.workingDirectory = directory.path();
    auto const result = testing_support::runProcess("/bin/bash", {"-c", script}, options);
    auto const read = [&](std::string const& name) {
        return testing_support::readBytes(directory.path() / name).value_or("");
    };
    ASSERT_EQ(result.exitStatus, 0) << result.err << read("err.txt") << read("trace.log");
    for (std::size_t i = 0; i < walk.size(); ++i) {
        if (walk[i].command.back() == '&') continue;
        SCOPED_TRACE(walk[i].command);
        std::vector<std::string> expected;
        for (auto const& line : walk[i].printed)
            expected.push_back(normalizedControl(line));
        std::vector<std::string> actual;
        for (auto const& line : lines(read("out" + std::to_string(i) + ".txt")))
            actual.push_back(normalizedControl(line));
        EXPECT_EQ(actual, expected) << read("err.txt");
    }

    // The events it shows are among those written, in that order.
    auto const written = lines(read("events.jsonl"));
    std::size_t at = 0;
    for (auto const& line : block(manual, "events", "control API")) {
        auto const wanted = normalizedControl(line);
        while (at < written.size() && normalizedControl(written[at]) != wanted)
            ++at;
        EXPECT_LT(at, written.size()) << "not written, or out of order: " << line << "\n"
                                      << read("events.jsonl");
        if (at == written.size()) break;
        ++at;
    }
}
