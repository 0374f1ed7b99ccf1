#include "proxy_guard.hpp"

#include "failure.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `value` reads as a proxy address: a URL, or a host[:port] taken as "http://" plus
// it. It fails to when it holds control characters or spaces, a broken %-escape, or a port
// that is not a number.
bool parsesAsProxyAddress(std::string_view value) {
    if (value.empty()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte <= 0x20 || byte == 0x7F) return false;
        if (value[i] == '%' &&
            (i + 2 >= value.size() || !isHexDigit(value[i + 1]) || !isHexDigit(value[i + 2]))) {
            return false;
        }
    }
    std::string_view rest = value;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::size_t closing = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
        for (const char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view{} : std::string_view(value);
}

} // namespace

void refuseProxyInCgi() {
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        if (environment("REQUEST_METHOD").empty()) return std::nullopt;
        const char* name = environment("HTTP_PROXY").empty() ? "http_proxy" : "HTTP_PROXY";
        if (!parsesAsProxyAddress(environment(name))) return std::nullopt;
        return "refusing to use " + std::string(name) + " in a CGI environment";
    }();
    if (refusal) fail(*refusal);
}

} // namespace platform
