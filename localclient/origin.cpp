#include "localclient/origin.hpp"

#include <algorithm>
#include <cctype>

namespace localclient {

bool originAllowed(Options const& options, std::string_view origin) {
    auto const same = [origin](std::string const& allowed) {
        return allowed == "*" || std::equal(allowed.begin(), allowed.end(), origin.begin(),
                                            origin.end(), [](unsigned char a, unsigned char b) {
                                                return std::tolower(a) == std::tolower(b);
                                            });
    };
    return std::any_of(options.allowedOrigins.begin(), options.allowedOrigins.end(), same);
}

bool ownOrigin(std::string_view origin, std::string_view host, std::uint16_t port) {
    std::string lower(origin);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool const bracketed = host.find(':') != std::string_view::npos;
    for (std::string_view const name : {host, std::string_view("localhost")}) {
        std::string base = "http://";
        if (bracketed && name == host) base += '[';
        base.append(name);
        if (bracketed && name == host) base += ']';
        if (port == 80 && lower == base) return true;
        base += ':';
        base += std::to_string(port);
        if (lower == base) return true;
    }
    return false;
}

std::string originRefusal(std::string_view origin) {
    // What a peer sent, shown as text that cannot break a log line, and not at any length: a
    // byte outside printable ASCII as \xHH, a backslash doubled, so that each reads one way.
    constexpr std::size_t shown = 200;
    std::string text;
    for (unsigned char const c : origin.substr(0, shown)) {
        if (c == '\\') {
            text += "\\\\";
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
            continue;
        }
        constexpr char digits[] = "0123456789abcdef";
        text += "\\x";
        text += digits[c >> 4];
        text += digits[c & 0xf];
    }
    if (origin.size() > shown) text += "...";
    return "an opening from a web page (Origin " + text + ") not allowed by --allow-origin";
}

} // namespace localclient
