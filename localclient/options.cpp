#include "localclient/options.hpp"

#include "localclient/codec.hpp"

#include <charconv>
#include <limits>

namespace localclient {

std::string_view const usageText =
    "usage: localclient [--host H] [--port N] [--address-hex HEX] [--delay MS] [--trace]\n"
    "                   [--max-message BYTES] [--version]\n"
    "  --host H             address to listen on (default 127.0.0.1)\n"
    "  --port N             port to listen on, 0 for any free one (default 1977)\n"
    "  --address-hex HEX    the own address as 192 hex digits (default: random)\n"
    "  --delay MS           delay before each delivered message, in ms (default 0)\n"
    "  --trace              log every request and response\n"
    "  --max-message BYTES  largest request accepted (default 1073745920)\n"
    "  --version            print the version and exit\n";

namespace {

template <class T> std::optional<T> parseNumber(std::string_view text, T max) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

} // namespace

std::variant<Options, ShowHelp, ShowVersion, UsageError>
parseArguments(std::vector<std::string_view> const& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const name = args[i];
        if (name == "--help" || name == "-h") return ShowHelp{};
        if (name == "--version") return ShowVersion{};
        if (name == "--trace") {
            options.trace = true;
            continue;
        }
        if (name != "--host" && name != "--port" && name != "--address-hex" && name != "--delay" &&
            name != "--max-message")
            return UsageError{"unknown option " + std::string(name)};
        if (i + 1 == args.size()) return UsageError{std::string(name) + " needs a value"};
        auto const value = args[++i];
        auto bad = [&] {
            return UsageError{"invalid value for " + std::string(name) + ": " + std::string(value)};
        };
        if (name == "--host") {
            if (value.empty()) return bad();
            options.host = value;
        } else if (name == "--port") {
            auto port =
                parseNumber<std::uint32_t>(value, std::numeric_limits<std::uint16_t>::max());
            if (!port) return bad();
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--address-hex") {
            auto address = parseHexAddress(value);
            if (!address) return UsageError{"--address-hex needs exactly 192 hex digits"};
            options.address = std::move(*address);
        } else if (name == "--delay") {
            auto ms = parseNumber<std::uint32_t>(value, 24U * 3600U * 1000U);
            if (!ms) return bad();
            options.delay = std::chrono::milliseconds(*ms);
        } else { // --max-message
            auto bytes = parseNumber<std::uint64_t>(value, std::numeric_limits<std::size_t>::max());
            if (!bytes || *bytes == 0) return bad();
            options.maxMessage = *bytes;
        }
    }
    return options;
}

} // namespace localclient
