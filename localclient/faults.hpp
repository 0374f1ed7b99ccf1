// Faults a connection commits on demand, for the test suites of clients: a local client that
// misbehaves, precisely, in the WebSocket's and the protocol's terms. Each fault has a name and
// parameters ("fragment:7", "close:1002:bye", "frame:rsv1@2"); a set of them is held per
// endpoint (for the connections that open on it afterwards) or per connection. This file is
// free of sockets: the kinds of fault, the table of their names and parsers, the rules of what
// goes together, and the bytes a faulty message is written as. A connection plays them
// (fault_player.hpp).
//
// Faults that shape every message: fragment:N, ping:MS[:BYTES], duplicate. Faults on one
// message (stall, reset, close, frame:KIND, response:KIND): the next message written, or with
// "@N" at the end the N-th from the moment they are set (counted from 1). Faults of the
// opening: opening:KIND.
#pragma once

#include "localclient/server_frames.hpp"

#include <array>
#include <chrono>
#include <cstddef>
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
    text,            // the message's bytes as they are, in a text frame: UTF-8 or not
    textUtf8,        // a text frame of valid UTF-8 (a client may take it)
    textInvalidUtf8, // a text frame of invalid UTF-8 (a client must refuse it: 1007)
    unknownOpcode,
    orphanContinuation,
    longControl,
    fragmentedControl,
    oversizedLength,
};

enum class ResponseFault { tag, shortAddress, longAddress, lengthPastEnd, error };

enum class OpeningFault { status, badAccept, noUpgrade, delay, extension, subprotocol };

// The kinds of fault, each with its parameters.
namespace fault {
struct Fragment { // fragment:N: binary frames of at most N payload bytes each
    std::uint64_t bytes = 0;
    friend bool operator==(Fragment const&, Fragment const&) = default;
};
struct Ping { // ping:MS[:BYTES]: a ping of BYTES every MS ms
    std::uint64_t intervalMs = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(Ping const&, Ping const&) = default;
};
struct Stall { // stall:BYTES: the message cut after BYTES bytes, then nothing more
    std::uint64_t after = 0;
    friend bool operator==(Stall const&, Stall const&) = default;
};
struct Reset { // reset:BYTES: the message cut after BYTES bytes, then the connection reset
    std::uint64_t after = 0;
    friend bool operator==(Reset const&, Reset const&) = default;
};
struct Close { // close:CODE[:REASON]: a close frame instead of the message
    std::uint64_t code = 0;
    std::string reason;
    friend bool operator==(Close const&, Close const&) = default;
};
struct BadFrame { // frame:KIND: the message's frames break a framing rule
    FrameViolation violation = FrameViolation::rsv1;
    std::uint64_t opcode = 0; // unknown-opcode:N
    friend bool operator==(BadFrame const&, BadFrame const&) = default;
};
struct BadResponse { // response:KIND: the message itself malformed
    ResponseFault what = ResponseFault::tag;
    std::uint64_t tag = 0; // tag:N
    std::string text;      // error[:TEXT]
    friend bool operator==(BadResponse const&, BadResponse const&) = default;
};
struct Duplicate { // duplicate: every delivery written twice
    friend bool operator==(Duplicate const&, Duplicate const&) = default;
};
struct BadOpening { // opening:KIND: the opening answered otherwise
    OpeningFault what = OpeningFault::status;
    std::uint64_t number = 0; // status CODE, delay MS
    std::string text;         // extension or subprotocol TEXT
    friend bool operator==(BadOpening const&, BadOpening const&) = default;
};
} // namespace fault

struct Fault {
    using Kind =
        std::variant<fault::Fragment, fault::Ping, fault::Stall, fault::Reset, fault::Close,
                     fault::BadFrame, fault::BadResponse, fault::Duplicate, fault::BadOpening>;
    std::string given;         // its name as given, as the log and the events say it
    std::uint64_t ordinal = 1; // a fault on one message: which one, counted from 1
    Kind kind;

    template <class K> bool is() const noexcept { return std::holds_alternative<K>(kind); }
    template <class K> K const& get() const { return std::get<K>(kind); }
    // A fault on one message rather than on every message or on the opening.
    bool oneShot() const noexcept {
        return is<fault::Stall>() || is<fault::Reset>() || is<fault::Close>() ||
               is<fault::BadFrame>() || is<fault::BadResponse>();
    }
};

// Largest values of the parameters.
inline constexpr std::uint64_t maxFaultMs = 24U * 3600U * 1000U;
inline constexpr std::size_t maxFaultText = 1024; // extension, subprotocol, error text

// A fault from its name, or why it is not one.
std::variant<Fault, std::string> parseFault(std::string_view given);

// The faults set on an endpoint or a connection, composed.
class FaultSet {
public:
    // Adds a fault, or says why it cannot go with those already set (nothing is added then).
    std::optional<std::string> add(Fault fault);

    bool empty() const noexcept { return faults_.empty(); }
    std::vector<Fault> const& all() const noexcept { return faults_; }

    // The first fault of a kind, or nothing.
    template <class K> Fault const* find() const noexcept {
        for (auto const& fault : faults_)
            if (fault.is<K>()) return &fault;
        return nullptr;
    }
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

// The masking key of a frame that frame:masked makes masked.
inline constexpr unsigned char faultMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// The frames of one faulty message, each made when it is wanted, from the message where it
// lies: binary frames of at most `fragment` payload bytes each (one frame when none), with the
// framing violation, when one is given, in them or before them. The message is in one or two
// parts (a head and a body), which must outlive it; nothing of it is copied here. Under
// text-utf8 and text-invalid-utf8 the parts are the text payload already (makeTextPayload):
// the frames carry what they are given.
class FaultyFrames {
public:
    using Parts = std::array<std::string_view, 2>;
    FaultyFrames(Parts message, std::optional<std::uint64_t> fragment,
                 std::optional<fault::BadFrame> violation) noexcept;

    struct Frame {
        FrameHeader header;       // the masking key after it when `masked`
        std::uint64_t offset = 0; // of its payload in the message
        std::uint64_t size = 0;   // payload bytes
        bool filler = false;      // a payload of 'p', not the message's
        bool masked = false;
        std::uint64_t bytes() const noexcept { return header.size + (masked ? 4 : 0) + size; }
    };
    std::uint64_t count() const noexcept { return prefix_ + data_; }
    Frame at(std::uint64_t index) const noexcept;
    // Where frame `index` starts in the frames' bytes, and all of them (index count()).
    std::uint64_t startOf(std::uint64_t index) const noexcept;
    std::uint64_t bytes() const noexcept { return startOf(count()); }
    // The frames that start before byte `cut` of them: those a cut there lets out, in part.
    std::uint64_t before(std::uint64_t cut) const noexcept;
    // The message's bytes from `offset`: as many as lie together in one part, at most `size`.
    std::string_view payload(std::uint64_t offset, std::uint64_t size) const noexcept;
    std::uint64_t messageSize() const noexcept { return parts_[0].size() + parts_[1].size(); }

private:
    Parts parts_;
    std::optional<fault::BadFrame> violation_;
    std::uint64_t step_ = 1;   // payload bytes of every data frame but the last
    std::uint64_t prefix_ = 0; // control frames before the message's
    std::uint64_t data_ = 1;   // the message's frames
};

// The same, each frame as bytes of its own (a text violation's payload made first).
std::vector<std::string> messageFrames(std::string_view message,
                                       std::optional<std::uint64_t> fragment,
                                       fault::BadFrame const* violation);

// The payload of the text frame that a text violation sends for `message`: for text-utf8 the
// message with each byte that breaks UTF-8 written as '?', for text-invalid-utf8 the message
// followed by a 0xff byte when it is valid UTF-8 (as it is otherwise), for text the message
// itself; and how many bytes were changed or added.
struct TextPayload {
    std::string bytes;
    std::size_t changed = 0;
};
TextPayload textPayload(std::string_view message, FrameViolation violation);
// The same made of `bytes` in place (text-invalid-utf8 may append a byte); how many bytes were
// changed or added.
std::size_t makeTextPayload(std::string& bytes, FrameViolation violation);
// Whether `text` is valid UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF); the
// same of a message in two parts, taken as one.
bool validUtf8(std::string_view text);
bool validUtf8(std::string_view head, std::string_view body);

// The message as a response fault makes it.
std::string malformedResponse(std::string_view message, fault::BadResponse const& fault);

// What an applied fault did, as its event says it: frames and bytes written, and for a ping
// whether a pong came and how long after (a missing pong: `pinged` with no `pong`).
struct FaultEffect {
    std::optional<std::uint64_t> frames;
    std::optional<std::uint64_t> bytes;
    bool pinged = false;
    std::optional<std::chrono::nanoseconds> pong;
    // A fault that did not do what it names, and why (an extension the client offered).
    std::optional<std::string> skipped;
};

inline FaultEffect wrote(std::optional<std::uint64_t> frames, std::uint64_t bytes) {
    FaultEffect effect;
    effect.frames = frames;
    effect.bytes = bytes;
    return effect;
}

} // namespace localclient
