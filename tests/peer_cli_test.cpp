// localclient-peer's command line, as a child process: --help and --version on standard output
// with status 0, every other command line that is not one of its three commands the usage on
// standard error with status 2, before anything is connected to.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs the program at PEER_PATH as a separate process for each case and compares its exit status
// and output streams with fixed expectations. Rows of arguments feed two parameterized suites, one
// expecting the usage as a success and one expecting it as a refusal, while the version check
// stands alone. Both suites take their test names from the rows, and the cases share no state.
struct CommandLine {
    std::string name;
    std::vector<std::string> arguments;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const CommandLine& line, std::ostream* out) {
    *out << line.name;
}

// The result becomes the suffix of the test's name, so row names must be unique within a suite and
// free of spaces and punctuation.
std::string caseName(const testing::TestParamInfo<CommandLine>& info) {
    return info.param.name;
}

TEST(PeerCommandLine, VersionNamesTheProgramAndTheProjectsVersion) {
    const auto result = testing_support::runProcess(PEER_PATH, {"--version"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // BINARYSEND_VERSION has to expand to a string literal, since adjacent literals are joined at
    // compile time.
    EXPECT_EQ(result.out, "localclient-peer " BINARYSEND_VERSION "\n");
    EXPECT_EQ(result.err, "");
}

class PeerHelp : public testing::TestWithParam<CommandLine> {};

TEST_P(PeerHelp, PrintsTheUsageOnStandardOutput) {
    const auto result = testing_support::runProcess(PEER_PATH, GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(result.out.rfind("usage: localclient-peer address URL\n", 0), 0U) << result.out;
    for (const char* command : {"address URL", "send URL RECIPIENT FILE", "receive URL FILE TEXT"})
        EXPECT_NE(result.out.find(std::string("localclient-peer ") + command), std::string::npos)
            << result.out;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Options, PeerHelp,
                         testing::Values(CommandLine{"Long", {"--help"}},
                                         CommandLine{"Short", {"-h"}}),
                         caseName);

class PeerBadCommandLine : public testing::TestWithParam<CommandLine> {};

TEST_P(PeerBadCommandLine, PrintsTheUsageOnStandardErrorWithStatus2) {
    const auto result = testing_support::runProcess(PEER_PATH, GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("usage: localclient-peer address URL\n", 0), 0U) << result.err;
}

// The rows cover an empty line, an unknown word, too few operands and too many. SendWithoutFile,
// for instance, gives two of the three operands that send takes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerBadCommandLine,
    testing::Values(CommandLine{"Nothing", {}},
                    CommandLine{"UnknownCommand", {"listen", "ws://127.0.0.1:1"}},
                    CommandLine{"AddressWithoutUrl", {"address"}},
                    CommandLine{"SendWithoutFile", {"send", "ws://127.0.0.1:1", "00"}},
                    CommandLine{"ReceiveWithExtraArgument",
                                {"receive", "ws://127.0.0.1:1", "file", "text", "more"}},
                    CommandLine{"VersionWithArgument", {"--version", "x"}},
                    CommandLine{"HelpWithArgument", {"--help", "x"}}),
    caseName);

} // namespace
