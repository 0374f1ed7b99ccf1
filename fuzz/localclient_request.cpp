// localclient's request decoder: any bytes give a request whose views lie inside the input
// and that the client's encoders turn back into exactly the input, or one of the decoder's
// error texts.
#include "binary/protocol.hpp"
#include "fuzz/check.hpp"
#include "fuzz/targets.hpp"
#include "localclient/codec.hpp"

#include <string>
#include <variant>

namespace fuzz {

int localclientRequest(const std::uint8_t* data, std::size_t size) {
    using namespace localclient;
    const std::string copy(bytesOf(data, size));
    const std::string_view input = copy;
    const Request request = decodeRequest(input);
    if (const auto* error = std::get_if<DecodeError>(&request)) {
        FUZZ_EXPECT(
            isOneOf(error->text,
                    {emptyRequestText, unknownTagText, malformedSelfAddressText, truncatedSendText,
                     invalidFlagText, trailingSendText, truncatedReplyText, trailingReplyText}));
    } else if (std::holds_alternative<SelfAddressRequest>(request)) {
        FUZZ_EXPECT(input == protocol::selfAddressRequest);
    } else if (const auto* send = std::get_if<SendRequest>(&request)) {
        FUZZ_EXPECT(liesInside(send->recipient, input) && liesInside(send->message, input));
        FUZZ_EXPECT(send->recipient.size() == addressLength);
        FUZZ_EXPECT(protocol::makeSendRequest(send->recipient, send->message,
                                              send->withReplySurb) == input);
    } else {
        const auto& reply = std::get<ReplyRequest>(request);
        FUZZ_EXPECT(liesInside(reply.replySurb, input) && liesInside(reply.message, input));
        FUZZ_EXPECT(protocol::makeReplyRequest(reply.message, reply.replySurb) == input);
    }
    return 0;
}

} // namespace fuzz
