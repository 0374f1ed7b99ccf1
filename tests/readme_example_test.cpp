// The README's sample of `DEMO_TRACE=1 scripts/demo`, checked against a run made the way the
// demo makes it: localclient with the demo's options and --trace on port 1977 of a private
// network, binarysend in a working directory holding the demo's sample file, localclient
// stopped afterwards. Its log must be the README's trace sample and binarysend's output the
// README's console sample, line for line, but for what differs between runs (the client's
// port, the bytes of the address and of the SURB). The samples are read from README.md and the
// demo's options and sample file from scripts/demo, so a change of either shows here.
#include "tests/support/files.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ReadmeExample = testing_support::OnPrivateNetwork;
using testing_support::lines;
using namespace std::chrono_literals;

// The indented lines that follow the marker line "<!-- NAME -->", without their indent.
std::vector<std::string> indentedBlock(const std::string& text, const std::string& name) {
    const std::string marker = "<!-- " + name + " -->\n";
    const auto start = text.find(marker);
    EXPECT_NE(start, std::string::npos) << "no block \"" << name << "\" in README.md";
    if (start == std::string::npos) return {};
    std::istringstream in(text.substr(start + marker.size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() && lines.empty()) continue;
        if (line.rfind("    ", 0) != 0) break;
        lines.push_back(line.substr(4));
    }
    return lines;
}

// What differs from run to run: the client's port, the first bytes of the address and SURBs.
std::string normalized(std::string line) {
    static const std::regex bytes(
        "(address 96 bytes|surb 32 bytes) \\(([0-9a-f]{2} ){4}\\.\\.\\.\\)");
    static const std::regex port("from 127\\.0\\.0\\.1:[0-9]+");
    line = std::regex_replace(line, bytes, "$1 (..)");
    return std::regex_replace(line, port, "from 127.0.0.1:PORT");
}

std::vector<std::string> normalized(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(normalized(line));
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The demo's localclient options (those before its trace switch) and its sample file, from the
// script itself; a failure when it no longer says them the way this test reads them.
struct Demo {
    std::string options;
    std::string sampleFile;
};

Demo demoAsScripted(const std::string& script) {
    Demo demo;
    std::smatch found;
    static const std::regex launch(
        "/localclient/localclient\" ([^\"$\\n]*) \"\\$\\{trace\\[@\\]\\}\"");
    if (std::regex_search(script, found, launch)) {
        demo.options = found[1];
    } else {
        ADD_FAILURE() << "scripts/demo starts localclient in a way this test does not read";
    }
    static const std::regex sample(
        "for i in \\$\\(seq 1 ([0-9]+)\\); do\\s*\\n\\s*echo \"([^\"$]*)\\$i([^\"$]*)\"");
    if (std::regex_search(script, found, sample)) {
        for (int i = 1; i <= std::stoi(found[1]); ++i)
            demo.sampleFile += found[2].str() + std::to_string(i) + found[3].str() + "\n";
    } else {
        ADD_FAILURE() << "scripts/demo makes its sample file in a way this test does not read";
    }
    return demo;
}

TEST_F(ReadmeExample, DemoTraceIsWhatTheDemoPrints) {
    const std::string readme = testing_support::readBytes(README_PATH).value_or("");
    const std::vector<std::string> trace = indentedBlock(readme, "demo trace");
    const std::vector<std::string> console = indentedBlock(readme, "demo console");
    ASSERT_FALSE(trace.empty());
    ASSERT_FALSE(console.empty());
    const Demo demo = demoAsScripted(testing_support::readBytes(DEMO_PATH).value_or(""));
    ASSERT_FALSE(demo.sampleFile.empty());

    testing_support::TemporaryDirectory directory;
    testing_support::writeBytes(directory.path() / "dummy_file", demo.sampleFile);
    // As the demo does: localclient in the background, binarysend once it listens, then
    // localclient stopped with SIGTERM and its log shown whole.
    const std::string script =
        "set -u\n" + quoted(LOCALCLIENT_PATH) + " " + demo.options +
        " --trace 2>localclient.log &\nserver=$!\n"
        "for i in $(seq 600); do grep -q 'listening on' localclient.log && break; sleep 0.05; "
        "done\n" +
        quoted(BINARYSEND_PATH) +
        " >console.out 2>console.err\nstatus=$?\n"
        "kill -TERM $server\nwait $server || status=$?\nexit $status\n";
    testing_support::ProcessOptions options;
    options.workingDirectory = directory.path();
    options.timeLimit = testing_support::scaled(std::chrono::milliseconds(60s));
    const auto result = testing_support::runProcess("/bin/bash", {"-c", script}, options);
    const auto read = [&](const char* name) {
        return testing_support::readBytes(directory.path() / name).value_or("");
    };
    ASSERT_EQ(result.exitStatus, 0) << result.err << read("console.err") << read("localclient.log");
    EXPECT_EQ(read("received_file_withreply"), demo.sampleFile);

    EXPECT_EQ(normalized(lines(read("localclient.log"))), normalized(trace))
        << "README.md's demo trace; the run's log:\n"
        << read("localclient.log");
    EXPECT_EQ(lines(read("console.out")), console) << "README.md's demo console";
}

} // namespace
