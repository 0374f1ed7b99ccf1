// The plain HTTP answer of a connection that is refused before it is a WebSocket one: the
// listener's 503 past the cap, the opening's 4xx.
#pragma once

#include <string>

namespace localclient {

// An HTTP error with the reason in its body ("localclient: REASON"), so a WebSocket client
// fails at once with a readable status; the connection closes after it. A status that HTTP
// gives no body (1xx, 204, 304) is sent without one and without Content-Length.
std::string httpErrorAnswer(int status, std::string const& statusText, std::string const& reason);

} // namespace localclient
