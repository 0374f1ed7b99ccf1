// Requests to a localclient child process started with the test address as its own
// (--address-hex testAddressHex), so that they can be built without asking for it.
#pragma once

#include "binary/protocol.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// `arguments` with "--address-hex" and the test address added.
inline std::vector<std::string> withTestAddress(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--address-hex", testAddressHex});
    return arguments;
}

// A send request to the own address, its head and the message handed over as pieces, so that
// a large message is not copied into a request of its own.
inline void sendToSelf(Client& client, std::string_view message, bool withReplySurb,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string head =
        protocol::makeSendRequestHead(testAddress, message.size(), withReplySurb);
    const std::array<std::string_view, 2> pieces{head, message};
    client.send(pieces, limit);
}

// The self-address request on an open connection answers with the own address.
inline void expectServed(Client& client) {
    const std::string failure = failureText([&] {
        client.send(protocol::selfAddressRequest, std::chrono::seconds(5));
        EXPECT_EQ(client.receive(std::chrono::seconds(5)).view(), selfAddressResponse());
    });
    EXPECT_EQ(failure, "(no failure)");
}

} // namespace testing_support
