// The control API's requests as Boost.Beast reads them: the parser's limits, and a request
// as the resources take it (control_api.hpp), made of views into the message read.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/control_api.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>

namespace localclient {

// Those of a WebSocket opening (budget.hpp).
inline constexpr std::size_t controlHeadLimit = openingHeadBytes;
inline constexpr std::size_t controlBodyLimit = 16 * 1024;

using ControlHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// The request as the resources take it: views into `message`.
ControlRequest controlRequestOf(ControlHttpRequest const& message);
// A parser's limits, as the server sets them.
template <class Parser> void limitControlParser(Parser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(controlHeadLimit));
    parser.body_limit(controlBodyLimit);
}

} // namespace localclient
