// The WebSocket opening's Origin check (--allow-origin): which web pages may open a connection,
// and the words of a refusal.
#pragma once

#include "localclient/options.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace localclient {

// Whether an opening whose request names `origin` in its Origin header (a web page's) may be
// served: --allow-origin names it (scheme and host in any case) or is "*".
bool originAllowed(Options const& options, std::string_view origin);
// Whether `origin` is the WebSocket's own: http (what a ws:// URL's origin is), the address the
// connection was accepted on (`host`: "127.0.0.1", "::1") or localhost, and its `port`. No web
// page has that origin (localclient serves none, and neither name can be rebound to another
// host), so an opening that names it is no page's: a client that sends its own origin, as some
// non-browser clients do, is served without --allow-origin.
bool ownOrigin(std::string_view origin, std::string_view host, std::uint16_t port);
// Why such an opening is refused (its log line and its 403 answer's body).
std::string originRefusal(std::string_view origin);

} // namespace localclient
