// The fuzz targets' entry functions. Each takes any bytes, checks what the code under test
// makes of them, and aborts with a message on stderr when an expectation breaks. libFuzzer
// drives them in the fuzz build (entry.cpp); tests/fuzz_replay_test.cpp feeds them the
// committed seeds and regression inputs in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// binary/protocol: parseReceived and parseSelfAddressResponse.
int protocolDecoders(const std::uint8_t* data, std::size_t size);
// platform/handshake: findHeaderEnd, parseHandshakeAnswer and acceptsOpening.
int handshakeAnswer(const std::uint8_t* data, std::size_t size);
// platform/websocket: the receive path, fed server bytes through a socket pair.
int websocketReceive(const std::uint8_t* data, std::size_t size);
// localclient/codec: decodeRequest.
int localclientRequest(const std::uint8_t* data, std::size_t size);
// localclient/control_api: an HTTP request's bytes, parsed as the control server parses them,
// and served over a fake network.
int controlRequest(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
