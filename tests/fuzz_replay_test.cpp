// Replays the fuzz targets' committed inputs (fuzz/corpus/<target> and fuzz/regressions/<target>)
// through the same entry functions libFuzzer drives, so every build checks them: a broken
// expectation aborts the test.
#include "fuzz/targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Entry entry;
};

// Each name is used three ways: as the input directory under corpus and regressions, in failure
// messages, and as the test's name suffix, where GoogleTest accepts only letters, digits and
// underscores.
const Target targets[] = {
    {"protocol_decoders", fuzz::protocolDecoders},
    {"handshake_answer", fuzz::handshakeAnswer},
    {"websocket_receive", fuzz::websocketReceive},
    {"localclient_request", fuzz::localclientRequest},
    {"control_request", fuzz::controlRequest},
};

// Gathers the regular files directly inside both directories of a target. A directory that does
// not exist is skipped, so a target may have only one of them; having no files at all is left for
// the caller to reject.
std::vector<std::filesystem::path> inputsOf(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path directory = std::filesystem::path(FUZZ_DIR) / kind / target;
        if (!std::filesystem::is_directory(directory)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    return files;
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCommittedInputMeetsTheTargetsExpectations) {
    const std::vector<std::filesystem::path> files = inputsOf(GetParam().name);
    // Without this check a misspelt or missing directory would pass having replayed nothing.
    ASSERT_FALSE(files.empty()) << "no seed inputs for " << GetParam().name;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::fprintf(stderr, "replaying %s\n", file.c_str()); // named before a possible abort
        // The return value is not looked at: an input fails by aborting the process, which also
        // ends the replay of the remaining files.
        GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
