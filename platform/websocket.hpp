// A WebSocket client (RFC 6455, client role, plain TCP): open, send one binary message,
// receive the next whole message, close. Every operation blocks; failures are raised.
#pragma once

#include "buffer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Connecting plus the opening handshake must finish within this; afterwards no limit applies.
inline constexpr std::chrono::milliseconds defaultOpeningLimit{45'000};

// An open connection. Its destructor closes the TCP connection (never a close frame), so the
// connection is closed on every way out of the scope that holds it.
class WebSocket {
public:
    // Adopts a connected stream socket (any kind: TCP, a socketpair end) on which the
    // opening handshake is done or is to be done by `completeOpeningHandshake`.
    explicit WebSocket(int connectedSocket);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    struct State; // the connection's buffers and flags, private to the implementation

private:
    friend void completeOpeningHandshake(WebSocket&, std::string_view,
                                         std::chrono::steady_clock::time_point);
    friend void sendBinary(WebSocket&, std::span<const std::string_view>);
    friend Buffer receiveMessage(WebSocket&, Buffer);

    std::unique_ptr<State> state_;
};

WebSocket openWebSocket(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds openingLimit = defaultOpeningLimit);

// Sends the request for `hostAndPort` (the Host header's value) and checks the answer, both
// before `deadline`. Bytes that follow the answer's header stay buffered as frame bytes.
void completeOpeningHandshake(WebSocket& conn, std::string_view hostAndPort,
                              std::chrono::steady_clock::time_point deadline);

// Sends the concatenation of `pieces` as one binary message.
void sendBinary(WebSocket& conn, std::span<const std::string_view> pieces);
void sendBinary(WebSocket& conn, std::string_view message);

// The next whole data message (text or binary alike). It is gathered into `storage`, whose
// bytes are dropped but whose memory is reused: handing in a large buffer that is no longer
// needed saves the cost of touching fresh memory for a large message.
Buffer receiveMessage(WebSocket& conn, Buffer storage = {});

} // namespace platform
