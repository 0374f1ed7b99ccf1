// A raw TCP server on the loopback host for tests of the WebSocket client: it plays a
// script against one accepted connection on a background thread, can send any bytes
// (malformed handshakes and frames included), and records every byte the client sent.
// Every blocking wait has a timeout; a script that runs into one fails the test.
#pragma once

#include "platform/frame.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peer {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds defaultTimeout = 5s;

// A script step that could not complete: a timeout, an early end of stream, bad bytes.
class PeerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HandshakeRequest {
    std::string raw;                // through the empty line
    std::vector<std::string> lines; // request line, then header lines, without line ends
    std::string key;                // the Sec-WebSocket-Key value
};

// A frame the client sent, with its payload unmasked.
struct ClientFrame {
    platform::FrameHeader header;
    std::string payload;
    std::string raw; // the frame's bytes as sent
};

struct ClientMessage {
    std::uint8_t opcode = 0; // of the first frame
    std::string payload;
    std::vector<ClientFrame> frames;
};

// The client frames in `bytes` (what followed its handshake request, say); a partial frame
// at the end is a PeerError.
std::vector<ClientFrame> splitClientFrames(std::string_view bytes);

enum class LengthForm { shortest, sixteen, sixtyFour };

// Any frame a server could send, well-formed or not.
struct FrameLayout {
    bool fin = true;
    std::uint8_t rsv = 0; // 3 bits: RSV1 = 4, RSV2 = 2, RSV3 = 1
    std::uint8_t opcode = platform::opBinary;
    bool masked = false;
    platform::MaskingKey key{0x11, 0x22, 0x33, 0x44};
    std::optional<std::uint64_t> announcedLength; // the payload's size when absent
    LengthForm form = LengthForm::shortest;
};

// A layout's builders, to be chained: masked(withRsv(layout(platform::opPing), 4)).
FrameLayout layout(std::uint8_t opcode, bool fin = true);
FrameLayout withRsv(FrameLayout layout, std::uint8_t rsv);
FrameLayout masked(FrameLayout layout);
FrameLayout announcing(FrameLayout layout, std::uint64_t length,
                       LengthForm form = LengthForm::shortest);

std::string buildFrame(const FrameLayout& layout, std::string_view payload = {});
std::string serverBinary(std::string_view payload, bool fin = true);
std::string serverText(std::string_view payload, bool fin = true);
std::string serverContinuation(std::string_view payload, bool fin = true);
std::string serverPing(std::string_view payload);
std::string serverPong(std::string_view payload);
std::string serverClose(std::uint16_t code, std::string_view reason = {});
// A close frame's payload: the code, big-endian, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason = {});
std::string serverCloseEmpty();

// A valid 101 answer for the key; `extraHeaderLines` (each ending in "\r\n") go before the
// empty line.
std::string acceptAnswer(std::string_view key, std::string_view extraHeaderLines = {});

class PeerConnection {
public:
    PeerConnection(int fd, std::chrono::milliseconds timeout);
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    ~PeerConnection();

    HandshakeRequest readHandshakeRequest();
    // Sends acceptAnswer(request.key, extraHeaderLines) followed by `following` in one send.
    void acceptHandshake(const HandshakeRequest& request, std::string_view extraHeaderLines = {},
                         std::string_view following = {});

    void sendRaw(std::string_view bytes);
    void sendFrame(std::string_view frame) { sendRaw(frame); }
    // One send per byte with a pause between, so the client sees them one by one. Stops
    // early and returns false when the client closes first (what it sent is recorded).
    bool sendBytewise(std::string_view bytes);

    ClientFrame readFrame();
    // Frames until the final frame of a data message.
    ClientMessage readMessage();
    std::string readBytes(std::size_t count);

    // Reads until the client closes (end of stream or reset); false on timeout. Whatever
    // arrives first is recorded.
    bool waitForClientClose(std::chrono::milliseconds timeout = defaultTimeout);
    void shutdownWrite();
    void close();

    // Every byte the client sent so far.
    const std::string& received() const { return received_; }
    int fd() const { return fd_; }

private:
    void need(std::size_t count);
    // Records what has arrived without waiting; false once the client has closed.
    bool drain();
    std::string take(std::size_t count);

    int fd_;
    std::chrono::milliseconds timeout_;
    std::string received_;
    std::size_t consumed_ = 0; // bytes of received_ already handed to the script
    bool clientClosed_ = false;
};

class ScriptedPeer {
public:
    // Listens on `address`:`port`; port 0 picks an ephemeral one.
    explicit ScriptedPeer(std::uint16_t port = 0, const char* address = "127.0.0.1");
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ~ScriptedPeer();

    std::uint16_t port() const { return port_; }

    // Accepts the next connection (waiting at most `timeout`) and runs the script on it on
    // a background thread; each blocking step of the script waits at most `timeout`.
    void run(std::function<void(PeerConnection&)> script,
             std::chrono::milliseconds timeout = defaultTimeout);
    // Waits for the script to end, reports its failure as a test failure, and returns the
    // bytes the client sent.
    std::string join();

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string error_;
    std::string record_;
};

} // namespace peer
