// Command-line options of localclient.
#pragma once

#include "localclient/faults.hpp"
#include "localclient/latency.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace localclient {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1977;                // 0: an ephemeral port
    std::optional<std::string> address;       // endpoint 1's 96-byte address; random when absent
    std::vector<std::string> moreAddresses;   // those of endpoints 2, 3, ... (random past them)
    std::size_t endpoints = 1;                // endpoint k listens on port + k - 1
    std::chrono::milliseconds delay{0};       // before each delivery (--delay: fixed latency)
    std::optional<DelayDistribution> latency; // each delivery's delay; --delay when absent
    double lossPercent = 0;                   // the chance that a delivery is lost
    std::optional<std::uint64_t> seed;        // of the delay and loss draws; random when absent
    bool manualClock = false;                 // --clock manual: delays on a clock a test moves
    bool trace = false;                       // a log line per request and response
    bool exitWithParent = false;              // stop when the process that started it ends
    std::uint64_t maxMessage = (std::uint64_t{1} << 30) + 4096; // largest request accepted
    std::uint64_t maxMemory = std::uint64_t{2} << 30; // bytes held for all connections together
    std::uint64_t maxConnections = 0;                 // 0: the descriptor limit less those kept
    std::uint64_t maxSurbs = 1024;                    // unused SURBs per connection
    std::uint64_t maxQueue = 4U << 20;         // bytes waiting to be written before reads pause
    std::chrono::seconds writeTimeout{30};     // a write that makes no progress this long
    std::chrono::seconds readTimeout{30};      // a message under way that gets no byte this long
    std::uint64_t minRate = 500;               // bytes/s a message under way keeps up; 0: none
    std::chrono::seconds handshakeTimeout{30}; // opening and closing handshakes
    // Who may connect and what is reported.
    std::vector<std::string> allowedOrigins; // web pages whose openings are served ("*": any)
    bool lossGiven = false;                  // --loss was given (its model line is printed)

    // Events and fixed addresses, for the test suites of clients.
    std::optional<std::string> eventsPath;    // --events: JSON Lines there ("-": stdout)
    std::uint64_t eventsQueue = 4U << 20;     // bytes of events waiting to be written at most
    std::optional<std::uint64_t> addressSeed; // --address-seed: addresses derived from it
    std::optional<std::uint16_t> controlPort; // --control: the control API's port (0: a free one)
    // --fault K:FAULT: the faults of endpoint K at faults[K - 1] (shorter than the endpoints
    // when the last ones have none).
    std::vector<FaultSet> faults;
};

// Descriptors kept for the process's own needs when the connection cap is derived from the
// descriptor limit: its own (the standard streams, the event loop's three, the spare one for
// refusals, the socket-diagnostics socket, and room for a few more, such as the resolver's),
// a listening socket per endpoint, the events file, and the refused connections that linger
// while their answer is read.
inline constexpr std::uint64_t ownDescriptors = 16;
inline constexpr std::uint64_t maxLingeringRefusals = 16;
inline std::uint64_t reservedDescriptors(Options const& options) noexcept {
    bool const eventsFile = options.eventsPath && *options.eventsPath != "-";
    return ownDescriptors + options.endpoints + (eventsFile ? 1 : 0) + maxLingeringRefusals;
}
// Longest --delay: a day.
inline constexpr std::uint32_t maxDelayMs = 24U * 3600U * 1000U;
// Longest --write-timeout, --read-timeout and --handshake-timeout: a day.
inline constexpr std::uint32_t maxTimeoutSeconds = 24U * 3600U;
// Most endpoints in one process.
inline constexpr std::size_t maxEndpoints = 256;

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
    std::string text;
};

// The arguments after the program name. Each option with a value takes it as the next
// argument or after '=' (--port 1977, --port=1977).
std::variant<Options, ShowHelp, ShowVersion, UsageError>
parseArguments(std::vector<std::string_view> const& args);

extern std::string_view const usageText;

// Whether `address` (numeric, as the listening socket is bound: "127.0.0.1", "::1",
// "::ffff:127.0.0.1") is a loopback one: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
// Other machines can reach any other (0.0.0.0 and :: included).
bool isLoopbackAddress(std::string_view address);

} // namespace localclient
