// The WebSocket opening's Origin check (--allow-origin): which web pages may open a connection,
// and the words of a refusal.
#pragma once

#include "localclient/options.hpp"

#include <string>
#include <string_view>

namespace localclient {

// Whether an opening whose request names `origin` in its Origin header (a web page's) may be
// served: --allow-origin names it (scheme and host in any case) or is "*".
bool originAllowed(Options const& options, std::string_view origin);
// Why such an opening is refused (its log line and its 403 answer's body).
std::string originRefusal(std::string_view origin);

} // namespace localclient
