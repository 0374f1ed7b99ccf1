// The opening handshake of a WebSocket client (RFC 6455 §4.1, §4.2.2) as pure functions:
// the request, the accept value, and the parsing and checking of the answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Standard base64 with padding of 16 random bytes: 24 characters.
std::string makeHandshakeKey();

// The GET request with exactly these header lines in this order: Host, User-Agent,
// Connection, Sec-WebSocket-Key, Sec-WebSocket-Version, Upgrade.
std::string makeHandshakeRequest(std::string_view hostAndPort, std::string_view key);

// base64(SHA-1(key + the RFC 6455 GUID)) (§4.2.2 item 5.4).
std::string computeAcceptValue(std::string_view key);

// The offset just past the empty line that ends an HTTP header ("\r\n\r\n", bare "\n"
// line ends accepted too), or npos when it has not arrived. Searching resumes at `from`,
// the size of what was searched before, so a header arriving in pieces is scanned once.
std::size_t findHeaderEnd(std::string_view bytes, std::size_t from = 0);

struct HandshakeAnswer {
    int status = 0;
    std::vector<std::pair<std::string_view, std::string_view>> headers; // name, trimmed value
};

// Parses a whole answer header (status line, header lines, the empty line). Returns an
// empty text and fills `answer`, or returns the text of the failure for malformed HTTP.
// The views point into `header`.
std::string parseHandshakeAnswer(std::string_view header, HandshakeAnswer& answer);

// Whether the answer accepts the opening made with `key`: status 101, Upgrade's and
// Connection's first values equal to "websocket" and "upgrade" without regard to case,
// Sec-WebSocket-Accept equal to the accept value, and no extension or subprotocol named.
bool acceptsOpening(const HandshakeAnswer& answer, std::string_view key);

} // namespace platform
