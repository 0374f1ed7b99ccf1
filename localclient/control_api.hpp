// The control API's resources: what a request (its method, target, headers and body) asks of
// the network, checked and carried out through a Steering, and the answer (status and JSON
// body). Nothing here touches a socket: the control server reads requests and writes answers.
//
// Besides the resources, it serves the run viewer's page (GET /, /viewer.js, /layout.js; its
// files compiled in, viewer_files.hpp) and the events as a stream (GET /events?from=N): the
// page's own requests carry the control server's own origin, and only that is accepted.
//
// The refusals, in the order they are checked: an Origin header other than the control
// server's own (http:// and the control address, localhost, 127.0.0.1 or [::1], with the
// control port) 403; a Host other than the control address, localhost, 127.0.0.1 or [::1]
// (with the control port or none) 403; an unknown resource 404; a method the resource does not take 405; a body without
// Content-Type application/json 415; bad JSON, an unknown field or a value out of range 400;
// then what the Steering refuses (404 no such endpoint, connection or message; 409 not possible
// now). Every refusal's body is {"error": TEXT}.
#pragma once

#include "localclient/steering.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace localclient {

struct ControlRequest {
    std::string_view method; // as sent: "GET", "PUT", ...
    std::string_view target; // "/links/1/2", "/quiet?timeout_ms=500"
    std::vector<std::pair<std::string_view, std::string_view>> headers; // names in any case
    std::string_view body;                                              // empty: none
};

struct ControlAnswer {
    int status = 200;
    std::string body;        // JSON, unless contentType says otherwise
    std::string allow;       // the Allow header of a 405: "GET", "PUT, DELETE"
    std::string contentType; // empty: application/json; else one of the page's files
};

// GET /quiet: the answer waits until nothing is in flight, or for `timeout`.
struct AwaitQuiet {
    std::chrono::milliseconds timeout{0};
};
// GET /events?from=N: the events from line N on (0: the first), as Server-Sent Events, then
// each as it comes.
struct StreamEvents {
    std::uint64_t from = 0;
};
using ControlResult = std::variant<ControlAnswer, AwaitQuiet, StreamEvents>;

// Where the control server listens, for the Host check: the host as --host gives it and the
// port.
struct ControlAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};

// The wait of GET /quiet when the request names none, and the longest one.
inline constexpr std::chrono::milliseconds defaultQuietTimeout{10000};
inline constexpr std::chrono::milliseconds maxQuietTimeout{600000};
// The longest move of the manual clock in one POST /clock/advance: a thousand days.
inline constexpr std::int64_t maxAdvanceMs = 1000LL * 24 * 3600 * 1000;

// Carries out `request` (on the network's thread; returns at once).
ControlResult serveControl(ControlRequest const& request, Steering& steering,
                           ControlAddress const& address);

// The answer to GET /quiet: {"quiet": true}, or {"quiet": false, "pending": COUNT}.
ControlAnswer quietAnswer(std::size_t inFlight);

// {"error": TEXT}.
std::string errorBody(std::string_view text);

// The reason phrase of a status the control server answers with.
std::string_view statusText(int status);

} // namespace localclient
