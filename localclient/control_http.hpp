// The control API's requests as Boost.Beast reads them: the parser's limits, the checks of a
// request's head before its body is read, and a request as the resources take it
// (control_api.hpp), made of views into the message read.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/control_api.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace localclient {

// Those of a WebSocket opening (budget.hpp): a head (its request line, header lines and the
// empty line that ends them) of at most controlHeadLimit bytes, counted as the opening's is.
inline constexpr std::size_t controlHeadLimit = openingHeadBytes;
inline constexpr std::size_t controlBodyLimit = 16 * 1024;

using ControlHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// The request as the resources take it: views into `message`.
ControlRequest controlRequestOf(ControlHttpRequest const& message);
// A parser's limits, as the server sets them. Beast counts the request line apart from the
// header lines: the head's size as read is checked by refusedHead.
template <class Parser> void limitControlParser(Parser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(controlHeadLimit));
    parser.body_limit(controlBodyLimit);
}
// Why a head of `headBytes` bytes, read whole, is refused before its body is read, after which
// the connection closes: over controlHeadLimit bytes 431; a transfer coding other than chunked,
// which this server does not know, 501; chunked more than once 400. Nothing when it is not.
std::optional<ControlAnswer>
refusedHead(boost::beast::http::request_header<> const& head, std::size_t headBytes);

} // namespace localclient
