/*
 * Decides from a request's head alone whether its body is worth reading, and lends a fully read
 * message to the resources without copying it. The connection's parse loop calls refusedHead once,
 * as the header completes, with its own byte count; controlRequestOf runs later, when the parser
 * is done.
 */
#include "localclient/control_http.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include <string>
#include <string_view>

namespace localclient {

// The message must outlive the result and stay unchanged, since even the body is only a view.
ControlRequest controlRequestOf(ControlHttpRequest const& message) {
    ControlRequest request;
    request.method =
        std::string_view(message.method_string().data(), message.method_string().size());
    request.target = std::string_view(message.target().data(), message.target().size());
    for (auto const& field : message)
        request.headers.emplace_back(
            std::string_view(field.name_string().data(), field.name_string().size()),
            std::string_view(field.value().data(), field.value().size()));
    request.body = message.body();
    return request;
}

namespace {

ControlAnswer refused(int status, std::string const& text) {
    return {status, errorBody(text), {}, {}};
}

bool isChunked(std::string_view coding) {
    constexpr std::string_view chunked = "chunked";
    if (coding.size() != chunked.size()) return false;
    // Setting bit 0x20 lowers ASCII capitals: 'C' (0x43) becomes 'c' (0x63).
    for (std::size_t i = 0; i < coding.size(); ++i)
        if ((coding[i] | 0x20) != chunked[i]) return false;
    return true;
}

} // namespace

std::optional<ControlAnswer> refusedHead(boost::beast::http::request_header<> const& head,
                                         std::size_t headBytes) {
    namespace http = boost::beast::http;
    if (headBytes > controlHeadLimit)
        return refused(431, "request headers over " + std::to_string(controlHeadLimit) + " bytes");
    // Beast reads a body as chunked when chunked is the last coding, and takes no notice of the
    // others: a coding it would not undo is one this server does not know.
    std::size_t chunked = 0;
    // Covers repeated header lines too, so chunked on two lines counts as two.
    auto const [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        for (auto const& coding : http::token_list(field->value())) {
            std::string_view const name(coding.data(), coding.size());
            if (isChunked(name)) {
                ++chunked;
                continue;
            }
            // "gzip, chunked" ends here at gzip; the echoed name is cut to 64 characters.
            return refused(501, "Transfer-Encoding \"" + std::string(name.substr(0, 64)) +
                                    "\": this server knows only chunked");
        }
    }
    // Checked after the loop, so "chunked, chunked, gzip" gets 501, not 400.
    if (chunked > 1) return refused(400, "Transfer-Encoding: chunked given more than once");
    return std::nullopt;
}

} // namespace localclient
