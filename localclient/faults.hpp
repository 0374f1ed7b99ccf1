// Faults a connection commits on demand, for the test suites of clients: a local client that
// misbehaves, precisely, in the WebSocket's and the protocol's terms. Each fault has a name and
// parameters ("fragment:7", "close:1002:bye", "frame:rsv1@2"); a set of them is held per
// endpoint (for the connections that open on it afterwards) or per connection. This file is
// free of sockets: the parser of the names, the rules of what goes together, and the bytes a
// faulty message is written as. The session applies them (session.cpp).
//
// Faults that shape every message: fragment:N, ping:MS[:BYTES], duplicate. Faults on one
// message (stall, reset, close, frame:KIND, response:KIND): the next message written, or with
// "@N" at the end the N-th from the moment they are set (counted from 1). Faults of the
// opening: opening:KIND.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace localclient {

enum class FrameViolation {
    rsv1,
    rsv2,
    rsv3,
    masked,
    text,
    unknownOpcode,
    orphanContinuation,
    longControl,
    fragmentedControl,
    oversizedLength,
};

enum class ResponseFault { tag, shortAddress, longAddress, lengthPastEnd, error };

enum class OpeningFault { status, badAccept, noUpgrade, delay, extension, subprotocol };

struct Fault {
    enum class Kind { fragment, ping, stall, reset, close, frame, response, duplicate, opening };
    Kind kind = Kind::duplicate;
    std::string given;        // its name as given, as the log and the events say it
    std::uint64_t number = 0; // fragment N, ping MS, stall or reset BYTES, close CODE,
                              // unknown-opcode N, tag N, status CODE, delay MS
    std::uint64_t bytes = 0;  // ping BYTES
    std::string text;         // close REASON, error TEXT, extension or subprotocol TEXT
    FrameViolation frame = FrameViolation::rsv1;
    ResponseFault response = ResponseFault::tag;
    OpeningFault opening = OpeningFault::status;
    std::uint64_t ordinal = 1; // a fault on one message: which one, counted from 1

    // A fault on one message rather than on every message or on the opening.
    bool oneShot() const noexcept {
        return kind == Kind::stall || kind == Kind::reset || kind == Kind::close ||
               kind == Kind::frame || kind == Kind::response;
    }
};

// Largest values of the parameters.
inline constexpr std::uint64_t maxFaultMs = 24U * 3600U * 1000U;
inline constexpr std::size_t maxCloseReason = 123; // a close frame carries at most 125 bytes
inline constexpr std::size_t maxFaultText = 1024;  // extension, subprotocol, error text

// A fault from its name, or why it is not one.
std::variant<Fault, std::string> parseFault(std::string_view given);

// The faults set on an endpoint or a connection, composed.
class FaultSet {
public:
    // Adds a fault, or says why it cannot go with those already set (nothing is added then).
    std::optional<std::string> add(Fault fault);

    bool empty() const noexcept { return faults_.empty(); }
    std::vector<Fault> const& all() const noexcept { return faults_; }

    Fault const* find(Fault::Kind kind) const noexcept;
    Fault const* opening(OpeningFault kind) const noexcept;
    // Whether the opening is answered otherwise than the library does.
    bool changesOpening() const noexcept;

    // The faults on message `ordinal`: at most one of stall, reset and close, one frame, one
    // response.
    struct OnMessage {
        Fault const* cut = nullptr; // stall or reset
        Fault const* close = nullptr;
        Fault const* frame = nullptr;
        Fault const* response = nullptr;
    };
    OnMessage on(std::uint64_t ordinal) const noexcept;
    // The last message a fault on one message is set for (0: none).
    std::uint64_t lastOrdinal() const noexcept;

private:
    std::vector<Fault> faults_;
};

// The bytes on the wire, all written by the server (unmasked unless a fault says otherwise).

// A frame header: the first byte (FIN, RSV and opcode), then the length in its shortest form.
std::string frameHeader(unsigned firstByte, std::uint64_t length);

// The masking key of a frame that frame:masked makes masked.
inline constexpr unsigned char faultMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// The frames of one message: binary frames of at most `fragment` payload bytes each (one frame
// when none), with the framing violation, when one is given, in them or before them.
std::vector<std::string> messageFrames(std::string_view message,
                                       std::optional<std::uint64_t> fragment,
                                       Fault const* violation);

// A ping frame of `bytes` bytes of payload ('p' each).
std::string pingFrame(std::uint64_t bytes);

// A close frame with any code and the reason, cut to maxCloseReason bytes.
std::string closeFrameWith(std::uint64_t code, std::string_view reason);

// The message as a response fault makes it.
std::string malformedResponse(std::string_view message, Fault const& fault);

} // namespace localclient
