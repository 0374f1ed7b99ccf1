/*
 * Turns the command line into filled options, a request for help or the version, or an error that
 * says what to correct. Arguments are read from left to right: flags and --fault are handled in
 * the loop itself, the others through a table whose rows each hold a function that checks a value
 * and writes it into the options. Rules that involve several options, and the fit of the
 * connections in the memory budget, are checked after the loop, because options may come in any
 * order. The first error ends the parsing. Apart from this, one function tells whether a numeric
 * address is a loopback address.
 */
#include "localclient/options.hpp"

#include "localclient/budget.hpp"
#include "localclient/codec.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

namespace localclient {

// The limits and defaults quoted here are plain text, not built from the constants the parsers
// use, so a change to a limit or a default has to be repeated here.
std::string_view const usageText =
    "usage: localclient [OPTION]...\n"
    "A WebSocket server on the loopback host that plays the mix-network client for binarysend.\n"
    "Each option with a value takes it as the next argument or after '=' (--port=1977).\n"
    "BYTES take an optional K, M or G suffix (powers of 1024).\n"
    "A client may name its connection in the opening's request target, ?name=NAME\n"
    "(ws://127.0.0.1:1977/?name=alice; 1 to 32 letters, digits, - and _): the log, the\n"
    "events and the control API say it.\n"
    "\n"
    "  --host H                   address to listen on (default 127.0.0.1)\n"
    "  --port N                   port to listen on, 0 for any free one (default 1977)\n"
    "  --endpoints N              endpoints of the network, at most 256; endpoint k listens\n"
    "                             on --port + k - 1 (default 1)\n"
    "  --address-hex HEX          an endpoint's address as 192 hex digits, once per endpoint\n"
    "                             in order (default: random)\n"
    "  --delay MS                 delay before each delivered message, in milliseconds,\n"
    "                             at most 86400000 (default 0); the same as --latency fixed:MS\n"
    "  --latency DIST             each delivery's delay in milliseconds: fixed:MS,\n"
    "                             uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS (default fixed:0)\n"
    "  --loss PERCENT             chance that a delivery is lost, 0 to 100 (default 0)\n"
    "  --seed N                   seed of the latency and loss draws (default: random)\n"
    "  --clock real|manual        the clock delays are measured on: the machine's, or one\n"
    "                             that starts at 0 and moves only when the control API\n"
    "                             advances it (default real)\n"
    "  --trace                    log every request and response (default off)\n"
    "  --exit-with-parent         stop, as on SIGTERM, when the process that started it ends\n"
    "                             (default off)\n"
    "  --max-message BYTES        largest request message accepted, in bytes\n"
    "                             (default 1073745920: 1 GiB + 4 KiB)\n"
    "  --max-memory BYTES         bytes held for all connections together, at least 256K:\n"
    "                             messages being received or waiting to be written, 192 per\n"
    "                             SURB held, and 32 KiB set aside at start for each connection\n"
    "                             the cap lets in (12 KiB its own, 16 KiB its opening, 4 KiB\n"
    "                             the message it waits for); of what remains, 1/32 of the\n"
    "                             budget is a reserve that only messages of at most 4 KiB\n"
    "                             take (default 2147483648: 2 GiB)\n"
    "  --max-connections N        open connections at most; more are refused with HTTP 503;\n"
    "                             their 32 KiB each may take at most half of --max-memory\n"
    "                             (default: the descriptor limit less those the process\n"
    "                             keeps, 33 with one endpoint, lowered to fit)\n"
    "  --max-surbs N              unused reply SURBs a connection may hold; past it the oldest\n"
    "                             are forgotten (default 1024)\n"
    "  --max-queue BYTES          bytes waiting to be written to a connection past which it is\n"
    "                             not read, resumed under half of it; one message always\n"
    "                             goes, whatever its size (default 4194304: 4 MiB)\n"
    "  --write-timeout SECONDS    close a connection whose pending write makes no progress\n"
    "                             for this long, at most 86400 (default 30)\n"
    "  --read-timeout SECONDS     close a connection whose message under way gets no byte\n"
    "                             for this long, at most 86400 (default 30)\n"
    "  --min-rate BYTES           close a connection whose message under way moves fewer\n"
    "                             bytes a second than this, over each --read-timeout window\n"
    "                             as it is read and each --write-timeout window as it is\n"
    "                             written; 0 for no minimum (default 500)\n"
    "  --handshake-timeout SECONDS  time allowed for the opening and the closing handshake,\n"
    "                             at most 86400 (default 30)\n"
    "  --allow-origin ORIGIN      serve openings from the web page ORIGIN (scheme://host[:port]\n"
    "                             as the browser sends it, or * for any), once per origin;\n"
    "                             other web pages' openings get HTTP 403 (the endpoint's own\n"
    "                             origin, http://127.0.0.1:PORT, is no page's: served)\n"
    "                             (default: none)\n"
    "  --events PATH              write an event per line as JSON to PATH, - for standard\n"
    "                             output, which stops the server, as SIGTERM does, when its\n"
    "                             reader goes (default: none)\n"
    "  --events-queue BYTES       events waiting to be written at most; past it they are\n"
    "                             dropped and counted (default 4194304: 4 MiB)\n"
    "  --address-seed N           derive the endpoints' addresses from N: the same every run,\n"
    "                             guessable, for tests only (default: random addresses)\n"
    "  --fault K:FAULT            make endpoint K misbehave on purpose, for the test suites of\n"
    "                             clients: fragment:N, ping:MS[:BYTES], stall:BYTES,\n"
    "                             reset:BYTES, close:CODE[:REASON], frame:KIND,\n"
    "                             response:KIND, duplicate, opening:KIND (see the manual);\n"
    "                             once per fault (default: none)\n"
    "  --control PORT             serve the control API (HTTP, JSON) on --host at PORT, 0 for\n"
    "                             any free one: a test steers the network through it\n"
    "                             (default: none)\n"
    "  --help, -h                 show this text and exit\n"
    "  --version                  print the version and exit\n";

namespace {

// Accepts a value only when the whole text is a number: "12x" stops at the x and gives nothing, as
// do an empty text, a sign on an unsigned type, and a number too large for T. `max` itself is
// allowed.
template <class T> std::optional<T> parseNumber(std::string_view text, T max) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// A byte count: digits with an optional K, M or G suffix.
std::optional<std::uint64_t> parseBytes(std::string_view text) {
    // Stays 0 without a suffix, which then means both that nothing is cut off and that the value
    // is not scaled.
    unsigned shift = 0;
    // back() needs a character. An empty text goes on as it is, and parseNumber refuses it.
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            break;
        }
        // A suffix on its own, such as "K", leaves an empty text here and so is refused as well.
        if (shift != 0) text.remove_suffix(1);
    }
    // Bounding the digits before scaling keeps the shift below from losing high bits. With G the
    // largest number is 2^34 - 1; "4M" passes and gives 4 << 20 = 4194304.
    auto const max = std::numeric_limits<std::uint64_t>::max() >> shift;
    auto const value = parseNumber<std::uint64_t>(text, max);
    if (!value) return std::nullopt;
    return *value << shift;
}

// A positive value into `field`.
bool setPositive(std::uint64_t& field, std::optional<std::uint64_t> parsed) {
    // A text that did not parse and a zero are refused alike, and the field keeps its earlier
    // value.
    if (!parsed || *parsed == 0) return false;
    field = *parsed;
    return true;
}

// Counts take no suffix, unlike byte sizes: "1K" is refused. The bound, 2^32, is itself accepted.
bool setCount(std::uint64_t& field, std::string_view value) {
    return setPositive(field, parseNumber<std::uint64_t>(value, std::uint64_t{1} << 32));
}

// Zero is refused, so a timeout cannot be switched off this way; maxTimeoutSeconds itself is
// accepted.
bool setSeconds(std::chrono::seconds& field, std::string_view value) {
    auto const parsed = parseNumber<std::uint32_t>(value, maxTimeoutSeconds);
    if (!parsed || *parsed == 0) return false;
    field = std::chrono::seconds(*parsed);
    return true;
}

// A value of --allow-origin: "*", or an origin as a browser sends it: scheme://host[:port],
// with no path.
bool isOriginOption(std::string_view v) {
    if (v == "*") return true;
    auto const separator = v.find("://");
    // An empty scheme has to be ruled out here, because its first character is read below.
    if (separator == 0 || separator == v.npos) return false;
    auto const scheme = v.substr(0, separator);
    auto const isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto const isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The scheme has to start with a letter; digits, '+', '-' and '.' may follow, as in the
    // general URI syntax.
    if (!isAlpha(scheme[0])) return false;
    for (char const c : scheme)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    // Everything after "://" is host and port. A path needs no check of its own: its '/' is not
    // among the characters a host may have, and a port with one does not parse as a number.
    std::string_view host = v.substr(separator + 3);
    std::string_view port;
    // Within brackets colons belong to the address, so the port is looked for only after the
    // closing one. For "[::1]:8080", close is 4, the rest is ":8080", the port becomes "8080" and
    // the host "::1".
    if (!host.empty() && host.front() == '[') { // an IPv6 literal
        auto const close = host.find(']');
        if (close == host.npos) return false;
        auto const after = host.substr(close + 1);
        // Only a port may follow the bracket, so "[::1]x" is refused.
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
        host = host.substr(1, close - 1);
        if (host.empty()) return false;
        for (char const c : host)
            if (!isDigit(c) && !isAlpha(c) && c != ':' && c != '.') return false;
    } else {
        // "localhost:3000" splits into "localhost" and "3000". The split is at the last colon, so
        // any earlier one stays in the host and is refused by the character check: "a:b:80" leaves
        // "a:b".
        if (auto const colon = host.rfind(':'); colon != host.npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char const c : host)
            if (!isDigit(c) && !isAlpha(c) && c != '-' && c != '.' && c != '_') return false;
    }
    // Needed for the bracketed form: "[::1]:" leaves an empty port, which the next line would take
    // for no port given.
    if (v.back() == ':') return false;
    // An empty port means that the origin names none.
    return port.empty() || parseNumber<std::uint32_t>(port, 65535).has_value();
}

// The options that take a value, each with what it does with it (false: not a valid value),
// what a valid value is (said when one is not), and whether it may be given more than once.
struct ValueOption {
    // Written with its leading dashes, since it is compared with the whole name as typed.
    std::string_view name;
    // A plain function pointer, so the functions in the table can capture nothing and reach the
    // options only through their argument. That also lets the table be a compile-time constant.
    bool (*set)(Options&, std::string_view);
    std::string_view takes;
    bool repeatable = false;
};

// These texts serve several rows each and end up in error messages. They state the limits in
// words, so they must be kept in step with the functions that enforce them.
constexpr std::string_view bytesForm =
    "a byte count from 1 up: digits with an optional K, M or G suffix";
constexpr std::string_view secondsForm = "whole seconds from 1 to 86400";
// The upper end is the largest unsigned 64-bit number, 2^64 - 1.
constexpr std::string_view seedForm = "a whole number from 0 to 18446744073709551615";
// The upper end is 2^32, the bound in setCount.
constexpr std::string_view countForm = "a whole number from 1 to 4294967296";

// A new option with a value needs a row here and its lines in the usage text, and an entry in
// capHint if its error should name an upper limit. A function may leave the options partly changed
// when it returns false, because the caller then gives up on them.
constexpr ValueOption valueOptions[] = {
    {"--host",
     [](Options& o, std::string_view v) {
         // The value is stored before it is judged; an empty one still ends in an error.
         o.host = v;
         return !v.empty();
     },
     "an address or a name to listen on"},
    {"--port",
     [](Options& o, std::string_view v) {
         // Read as 32 bits and bounded by 65535, so the narrowing below cannot change the number.
         auto const port = parseNumber<std::uint32_t>(v, std::numeric_limits<std::uint16_t>::max());
         if (port) o.port = static_cast<std::uint16_t>(*port);
         return port.has_value();
     },
     "a whole number from 0 to 65535"},
    {"--address-hex",
     [](Options& o, std::string_view v) {
         // The first address and the later ones go to different fields, but their order on the
         // command line is kept: the nth one belongs to endpoint n, and checkCombination counts
         // them that way.
         auto address = parseHexAddress(v);
         if (!address) return false;
         if (!o.address)
             o.address = std::move(address);
         else
             o.moreAddresses.push_back(std::move(*address));
         return true;
     },
     "exactly 192 hex digits", true},
    {"--endpoints",
     [](Options& o, std::string_view v) {
         // The bound takes care of the upper end, so zero is left to be refused here.
         auto const n = parseNumber<std::size_t>(v, maxEndpoints);
         if (n && *n > 0) o.endpoints = *n;
         return n && *n > 0;
     },
     "a whole number from 1 to 256"},
    {"--latency",
     [](Options& o, std::string_view v) {
         // Only the distribution is kept. When there is none, parseArguments parses the text a
         // second time to get the reason.
         o.latency = parseLatency(v).distribution;
         return o.latency.has_value();
     },
     "fixed:MS, uniform:MIN,MAX, exp:MEAN or exp:MEAN,HOPS"},
    {"--loss",
     [](Options& o, std::string_view v) {
         auto const percent = parseDecimal(v);
         if (percent && *percent <= 100) o.lossPercent = *percent;
         // Records that a valid loss was given, so that an explicit 0 can be told from the option
         // being absent.
         o.lossGiven = percent && *percent <= 100;
         return o.lossGiven;
     },
     "a percentage from 0 to 100, digits with an optional decimal point such as 1.5, without %"},
    {"--clock",
     [](Options& o, std::string_view v) {
         if (v != "real" && v != "manual") return false;
         o.manualClock = v == "manual";
         return true;
     },
     "real or manual"},
    {"--seed",
     [](Options& o, std::string_view v) {
         auto const seed = parseNumber<std::uint64_t>(v, std::numeric_limits<std::uint64_t>::max());
         if (seed) o.seed = *seed;
         return seed.has_value();
     },
     seedForm},
    {"--delay",
     [](Options& o, std::string_view v) {
         // Zero is a valid delay. The value is kept apart from o.latency, and giving both options
         // is refused once all arguments are read.
         auto const ms = parseNumber<std::uint32_t>(v, maxDelayMs);
         if (ms) o.delay = std::chrono::milliseconds(*ms);
         return ms.has_value();
     },
     "whole milliseconds from 0 to 86400000"},
    {"--max-message",
     [](Options& o, std::string_view v) { return setPositive(o.maxMessage, parseBytes(v)); },
     bytesForm},
    {"--max-memory",
     [](Options& o, std::string_view v) { return setPositive(o.maxMemory, parseBytes(v)); },
     bytesForm},
    {"--max-connections",
     [](Options& o, std::string_view v) { return setCount(o.maxConnections, v); }, countForm},
    {"--max-surbs", [](Options& o, std::string_view v) { return setCount(o.maxSurbs, v); },
     countForm},
    {"--max-queue",
     [](Options& o, std::string_view v) { return setPositive(o.maxQueue, parseBytes(v)); },
     bytesForm},
    {"--write-timeout",
     [](Options& o, std::string_view v) { return setSeconds(o.writeTimeout, v); }, secondsForm},
    {"--read-timeout", [](Options& o, std::string_view v) { return setSeconds(o.readTimeout, v); },
     secondsForm},
    {"--min-rate",
     [](Options& o, std::string_view v) {
         // Goes around setPositive, which would refuse the 0 that stands for no minimum here.
         auto const rate = parseBytes(v);
         if (rate) o.minRate = *rate;
         return rate.has_value();
     },
     "bytes a second: digits with an optional K, M or G suffix, 0 for no minimum"},
    {"--handshake-timeout",
     [](Options& o, std::string_view v) { return setSeconds(o.handshakeTimeout, v); }, secondsForm},
    // Web pages allowed to open connections.
    {"--allow-origin",
     [](Options& o, std::string_view v) {
         // Each valid origin is added to the list, so giving the option again extends what is
         // allowed and does not replace it.
         if (!isOriginOption(v)) return false;
         o.allowedOrigins.emplace_back(v);
         return true;
     },
     "scheme://host[:port] as a browser sends it, with no path, or *", true},
    // Events and fixed addresses.
    {"--events",
     [](Options& o, std::string_view v) {
         // A "-" is stored like any other path; its special meaning is not decided here.
         o.eventsPath = std::string(v);
         return !v.empty();
     },
     "a path, or - for standard output"},
    {"--events-queue",
     [](Options& o, std::string_view v) { return setPositive(o.eventsQueue, parseBytes(v)); },
     bytesForm},
    {"--address-seed",
     [](Options& o, std::string_view v) {
         auto const seed = parseNumber<std::uint64_t>(v, std::numeric_limits<std::uint64_t>::max());
         if (seed) o.addressSeed = *seed;
         return seed.has_value();
     },
     seedForm},
    // The control API.
    {"--control",
     [](Options& o, std::string_view v) {
         auto const port = parseNumber<std::uint32_t>(v, std::numeric_limits<std::uint16_t>::max());
         if (port) o.controlPort = static_cast<std::uint16_t>(*port);
         return port.has_value();
     },
     "a whole number from 0 to 65535"},
};

// Names must match exactly: there are no abbreviations, and an unknown name gives null. The
// pointer is into the constant table, so it stays valid for the whole run.
ValueOption const* findValueOption(std::string_view name) {
    for (auto const& option : valueOptions)
        if (option.name == name) return &option;
    return nullptr;
}

// " (at most N)" when `value` is a number over the cap of an option capped at a day, so that
// the error says where the cap is; empty otherwise.
std::string capHint(std::string_view name, std::string_view value) {
    // Remains 0 for an option without a cap listed here, which then gets no hint.
    std::uint64_t cap = 0;
    if (name == "--delay") cap = maxDelayMs;
    if (name == "--endpoints") cap = maxEndpoints;
    if (name == "--write-timeout" || name == "--read-timeout" || name == "--handshake-timeout")
        cap = maxTimeoutSeconds;
    // The check for an empty value is needed because all_of is true for an empty range.
    bool const number = !value.empty() && std::all_of(value.begin(), value.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    // A number within the cap was refused for another reason, so the hint would mislead. "--delay
    // 90000000" gives " (at most 86400000)", while "--endpoints 0" gives nothing and the caller
    // falls back on the option's general text. Digits that overflow 64 bits fail to parse and so
    // get the hint too.
    if (cap == 0 || !number || parseNumber<std::uint64_t>(value, cap)) return {};
    return " (at most " + std::to_string(cap) + ")";
}

} // namespace

namespace {

// A value of --fault, K:FAULT, added to endpoint K's faults; why not, when it cannot be.
std::optional<std::string> addFault(Options& options, std::string_view value) {
    // Quotes the whole value in front of the reason, so that with several --fault options the
    // wrong one can be found.
    auto const invalid = [&](std::string const& why) {
        return "invalid value for --fault: " + std::string(value) + " (" + why + ")";
    };
    // Only the first colon separates the endpoint, since a fault may contain colons of its own:
    // "2:close:1000:bye" is endpoint 2 with the fault "close:1000:bye".
    auto const colon = value.find(':');
    auto const endpoint = colon == value.npos
                              ? std::nullopt
                              : parseNumber<std::size_t>(value.substr(0, colon), maxEndpoints);
    // K is held only to the general maximum here. Whether the network has that many endpoints is
    // known once every argument is read, because --endpoints may come later. Returning here also
    // ensures that there is a colon for the next line to cut at.
    if (!endpoint || *endpoint == 0) return invalid("K:FAULT, K an endpoint from 1 to 256");
    auto parsed = parseFault(value.substr(colon + 1));
    if (auto const* error = std::get_if<std::string>(&parsed)) return invalid(*error);
    // Grows the list to reach K and never shrinks it, so endpoints passed over get empty sets and
    // the size equals the highest K named. checkCombination relies on that.
    if (options.faults.size() < *endpoint) options.faults.resize(*endpoint);
    // The endpoint's set has the last word: a fault that is valid by itself can still be refused
    // when added to those already there.
    if (auto error = options.faults[*endpoint - 1].add(std::get<Fault>(std::move(parsed))))
        return invalid(*error);
    return std::nullopt;
}

// What no single option can check: how the options go together.
std::optional<UsageError> checkCombination(Options const& options, bool delayGiven) {
    // Whether --delay was given comes in as a flag, because a delay of 0 in the options looks the
    // same as none.
    if (delayGiven && options.latency)
        return UsageError{"--delay and --latency cannot be given together (--delay MS is "
                          "--latency fixed:MS)"};
    // Port 0 leaves the choice of ports to the system, so there is no range to check. Otherwise
    // the last endpoint listens on port + endpoints - 1: 65535 with one endpoint is accepted, with
    // two it would need 65536.
    if (options.port != 0 && options.port + options.endpoints - 1 > 65535)
        return UsageError{"--port " + std::to_string(options.port) + " with --endpoints " +
                          std::to_string(options.endpoints) + " would listen past port 65535"};
    // The list is as long as the highest endpoint named by a --fault, so its size is the number to
    // report.
    if (options.faults.size() > options.endpoints)
        return UsageError{"--fault: there is no endpoint " + std::to_string(options.faults.size()) +
                          " (--endpoints " + std::to_string(options.endpoints) + ")"};
    if (options.addressSeed && options.address)
        return UsageError{"--address-seed and --address-hex cannot be given together"};
    // Puts the first address and the later ones in one sequence, so that index i stands for
    // endpoint i + 1. The pointers are into `options`, which outlives them.
    std::vector<std::string const*> given;
    if (options.address) given.push_back(&*options.address);
    for (auto const& address : options.moreAddresses)
        given.push_back(&address);
    // Fewer addresses than endpoints are accepted; only a surplus is an error.
    if (given.size() > options.endpoints)
        return UsageError{"--address-hex given " + std::to_string(given.size()) + " times for " +
                          std::to_string(options.endpoints) + " endpoint" +
                          (options.endpoints == 1 ? "" : "s")};
    // Compares each pair once, with j below i, so the message names the lower endpoint first. It
    // is the parsed addresses that are compared, not the digits as typed.
    for (std::size_t i = 0; i < given.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (*given[i] == *given[j])
                return UsageError{"--address-hex: endpoints " + std::to_string(j + 1) + " and " +
                                  std::to_string(i + 1) + " have the same address"};
    return std::nullopt;
}

} // namespace

namespace {

// Whether the memory budget holds the connections' share and the reserve: --max-memory too
// small for one connection and the reserve, or a --max-connections whose share would take more
// than half of --max-memory, is an error that names the smallest value that would do.
std::optional<UsageError> checkMemory(Options const& options) {
    // The least budget that one connection and the reserve need. It has to be met even when no
    // connection limit is given.
    auto const smallest = smallestLimitFor(1);
    if (options.maxMemory < smallest)
        return UsageError{"--max-memory " + std::to_string(options.maxMemory) +
                          " is too small for one connection and the reserve for small messages: "
                          "it must be at least " +
                          std::to_string(smallest)};
    // setCount refuses 0, so a 0 here means that no limit was given, and there is nothing to
    // compare.
    auto const cap = options.maxConnections;
    // The message offers both ways out: the most connections this budget holds, and the least
    // budget that holds the connections asked for.
    if (cap != 0 && cap > connectionsFitting(options.maxMemory))
        return UsageError{
            "--max-connections " + std::to_string(cap) + " does not fit --max-memory " +
            std::to_string(options.maxMemory) + ": what is set aside for each connection, " +
            std::to_string(connectionShare) + " bytes, may take at most half of it (at most " +
            std::to_string(connectionsFitting(options.maxMemory)) +
            " connections, or --max-memory at least " + std::to_string(smallestLimitFor(cap)) +
            ")"};
    return std::nullopt;
}

} // namespace

// `args` must not include the program's name, since the first element is already read as an
// option. Help and version take effect when they are reached: a mistake before them is reported
// instead, and whatever comes after them is not looked at.
std::variant<Options, ShowHelp, ShowVersion, UsageError>
parseArguments(std::vector<std::string_view> const& args) {
    Options options;
    bool delayGiven = false;
    // Both views stay valid for the whole call: the names point into the constant table, the
    // values into the arguments.
    std::map<std::string_view, std::string_view> given; // the single-value options, and values
    // The index also moves inside the loop, when an option takes the next argument as its value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inlineValue;
        // Only names that start with two dashes are split, at the first '=', so a value may
        // contain more of them. "--host=" gives an empty value, which is not the same as a missing
        // one and is left to the option to judge.
        if (auto const eq = name.find('='); name.rfind("--", 0) == 0 && eq != name.npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // These names count as flags only without a value. "--help=x" or "--trace=yes" falls
        // through to the table, is not found there, and is reported as an unknown option.
        if ((name == "--help" || name == "-h") && !inlineValue) return ShowHelp{};
        if (name == "--version" && !inlineValue) return ShowVersion{};
        if (name == "--trace" && !inlineValue) {
            options.trace = true;
            continue;
        }
        // Kept out of the table because addFault supplies its own reason for a refusal, which a
        // plain true or false could not carry.
        if (name == "--fault") {
            if (!inlineValue && i + 1 == args.size()) return UsageError{"--fault needs a value"};
            // The index moves only when the value is not inline, and the check above has made sure
            // that there is a next argument.
            if (auto error = addFault(options, inlineValue ? *inlineValue : args[++i]))
                return UsageError{*error};
            continue;
        }
        if (name == "--exit-with-parent" && !inlineValue) {
            options.exitWithParent = true;
            continue;
        }
        auto const* option = findValueOption(name);
        // Quotes the argument as typed, with any "=value" part, not the shortened name.
        if (option == nullptr) return UsageError{"unknown option " + std::string(args[i])};
        if (!inlineValue && i + 1 == args.size())
            return UsageError{std::string(name) + " needs a value"};
        // The next argument is taken as it stands, even when it begins with dashes.
        auto const value = inlineValue ? *inlineValue : args[++i];
        delayGiven = delayGiven || name == "--delay";
        // An option of one value given twice is a mistake to point at, not one to resolve by
        // taking either value.
        if (!option->repeatable) {
            // try_emplace leaves the earlier value in place when the name is already there, which
            // is how the message can quote both. Since this comes before the value is applied, a
            // row for a single value is never run twice.
            auto const [earlier, first] = given.try_emplace(option->name, value);
            if (!first)
                return UsageError{std::string(name) + " given more than once (" +
                                  std::string(earlier->second) + ", then " + std::string(value) +
                                  "): it takes one value"};
        }
        // From here on the value was refused, and what remains is choosing the most helpful
        // message.
        if (option->set(options, value)) continue;
        if (name == "--latency")
            return UsageError{"invalid value for --latency: " + std::string(value) + " (" +
                              parseLatency(value).error + ")"};
        if (name == "--address-hex")
            return UsageError{"--address-hex needs exactly 192 hex digits"};
        // A number above a known cap gets the cap; anything else gets the row's description of a
        // valid value.
        auto hint = capHint(name, value);
        if (hint.empty()) hint = " (" + std::string(option->takes) + ")";
        return UsageError{"invalid value for " + std::string(name) + ": " + std::string(value) +
                          hint};
    }
    // The combination is checked before the memory, so when both are wrong the first is the one
    // reported.
    if (auto error = checkCombination(options, delayGiven)) return *error;
    if (auto error = checkMemory(options)) return *error;
    return options;
}

// Understands numeric addresses only. A host name such as "localhost" is not looked up and gives
// false.
bool isLoopbackAddress(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string const text(address);
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    // Any result other than 1 means that the text is not an IPv6 address either.
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, loopback, 16) == 0 ||
           (std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127);
}

} // namespace localclient
