// Command-line options of localclient.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace localclient {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1977;          // 0: an ephemeral port
    std::optional<std::string> address; // the 96-byte own address; random when absent
    std::chrono::milliseconds delay{0}; // before each delivery of a received message
    bool trace = false;                 // a log line per request and response
    std::uint64_t maxMessage = (std::uint64_t{1} << 30) + 4096; // largest request accepted
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
    std::string text;
};

// The arguments after the program name.
std::variant<Options, ShowHelp, ShowVersion, UsageError>
parseArguments(std::vector<std::string_view> const& args);

extern std::string_view const usageText;

} // namespace localclient
