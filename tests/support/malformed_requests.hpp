// Malformed client requests, each with the error text localclient answers it with: the codec's
// tests decode them, the server's send them over a connection.
#pragma once

#include "localclient/codec.hpp"
#include "localclient/connection_name.hpp"
#include "tests/support/fixtures.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::string_literals;
using namespace localclient;

struct BadRequest {
    char const* name;
    std::string bytes;
    std::string_view text;
};

// Malformed requests, each with the error text it gets. The server test below sends the same
// table over a connection.
inline std::vector<BadRequest> const malformedRequests = {
    {"empty", "", emptyRequestText},
    {"unknown tag 3", "\x03", unknownTagText},
    {"unknown tag 255", "\xff\x00\x00", unknownTagText},
    {"self-address with trailing byte", "\x02\x00"s, malformedSelfAddressText},
    {"send: tag only", "\x00"s, truncatedSendText},
    {"send: cut inside the recipient", "\x00\x01"s + testAddress.substr(0, 50), truncatedSendText},
    {"send: cut inside the length", "\x00\x01"s + testAddress + "\x00\x00"s, truncatedSendText},
    {"send: flag 2", sendRequest(testAddress, "abc", '\x02'), invalidFlagText},
    {"send: flag 255", sendRequest(testAddress, "abc", '\xff'), invalidFlagText},
    {"send: message shorter than announced", sendRequest(testAddress, "abc", '\x01').substr(0, 108),
     truncatedSendText},
    {"send: trailing byte", sendRequest(testAddress, "abc", '\x01') + "!", trailingSendText},
    {"send: huge announced length",
     "\x00\x01"s + testAddress + "\xff\xff\xff\xff\xff\xff\xff\xff" + "abc", truncatedSendText},
    {"reply: tag only", "\x01", truncatedReplyText},
    {"reply: cut inside the SURB length", "\x01\x00\x00\x00"s, truncatedReplyText},
    {"reply: SURB past the end", "\x01"s + lengthField(10) + "abc", truncatedReplyText},
    {"reply: SURB length wraps", "\x01\xff\xff\xff\xff\xff\xff\xff\xf8"s + "abcdefghijklmnopq",
     truncatedReplyText},
    {"reply: no message length", "\x01"s + lengthField(3) + "xyz" + "\x00\x00"s,
     truncatedReplyText},
    {"reply: message shorter than announced", replyRequest("xyz", "hi").substr(0, 20),
     truncatedReplyText},
    {"reply: trailing byte", replyRequest("xyz", "hi") + "!", trailingReplyText},
};

} // namespace testing_support
