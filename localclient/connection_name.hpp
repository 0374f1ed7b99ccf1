// A connection's name, given by its client in the opening's request target
// (ws://127.0.0.1:1977/?name=alice), so that a test finds the connection of a client that cannot
// read the opening's answer (a web page's).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace localclient {

inline constexpr std::size_t connectionNameMax = 32;

// The name of a request target's query ("/?name=alice" is "alice"), none without one; a name
// that is not 1 to connectionNameMax letters, digits, '-' and '_', or a name given twice, is
// an error with its reason. The other parameters of the query are the client's own.
struct NameRefusal {
    std::string reason;
};
std::variant<std::optional<std::string>, NameRefusal> connectionName(std::string_view target);

} // namespace localclient
