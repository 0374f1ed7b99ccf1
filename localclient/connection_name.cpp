/*
 * Finds the name parameter in a request target's query and checks it. connectionName cuts out the
 * query, walks its parameters once and stops at the first one it must refuse, so a result is a
 * name, no name or a reason. Client text in a refusal goes through quoted. Nothing is
 * percent-decoded: a '%' in the value fails nameCharacter.
 */
#include "localclient/connection_name.hpp"

namespace localclient {

namespace {

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The value as a log line and an answer may quote it: its first 40 bytes, a byte outside
// printable ASCII as \xHH and a backslash as \\.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    constexpr char const* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < value.size() && i < 40; ++i) {
        // The cast makes bytes from 0x80 up positive, so the range test and the digit lookup work:
        // a newline, 0x0a, comes out as \x0a.
        auto const byte = static_cast<unsigned char>(value[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7e) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (value.size() > 40) out += "...";
    return out + "\"";
}

} // namespace

std::variant<std::optional<std::string>, NameRefusal> connectionName(std::string_view target) {
    auto const query = target.find('?');
    if (query == std::string_view::npos) return std::optional<std::string>{};
    std::string_view rest = target.substr(query + 1);
    if (auto const fragment = rest.find('#'); fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    std::optional<std::string> name;
    while (!rest.empty()) {
        auto const end = rest.find('&');
        std::string_view const parameter = rest.substr(0, end);
        // With no '&' left the rest becomes empty and the loop ends; an empty parameter, as
        // between "&&", matches nothing and is skipped.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto const equals = parameter.find('=');
        // substr takes npos as "to the end", so a bare "name" still matches; its value is then
        // empty and is refused.
        if (parameter.substr(0, equals) != "name") continue;
        if (name)
            return NameRefusal{"the request target names the connection twice (name=" + *name +
                               ", then " + quoted(parameter) + ")"};
        std::string_view const value =
            equals == std::string_view::npos ? std::string_view{} : parameter.substr(equals + 1);
        bool good = !value.empty() && value.size() <= connectionNameMax;
        for (char const c : value)
            good = good && nameCharacter(c);
        if (!good)
            return NameRefusal{"the connection's name " + quoted(value) + " is not 1 to " +
                               std::to_string(connectionNameMax) +
                               " letters, digits, '-' and '_' (?name=NAME in the request target)"};
        name = std::string(value);
    }
    return name;
}

} // namespace localclient
