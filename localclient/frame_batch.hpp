// The frames of a connection's waiting messages as one gather write, free of sockets.
//
// A binary message of N bytes is a frame header (server_frames.hpp) and its payload as it is. When
// several messages wait for one connection, they go out in one write: as many whole frames, in
// their order, as fit the batch bound (a message larger than the bound goes alone). Frame headers,
// message heads and short bodies are copied one after another into a staging block; longer bodies
// are written from where they lie, so a large message is never copied. The pieces stay within what
// one system call takes.
#pragma once

#include "localclient/server_frames.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

// Bytes of frames in one batch at most (a larger message goes alone).
inline constexpr std::size_t frameBatchBound = 64 * 1024;
// Pieces of one gather write at most: what the I/O layer hands the system in one call.
inline constexpr std::size_t frameBatchPieces = 64;
// Bodies up to this size are copied into the staging block rather than written from where
// they lie (a piece of their own costs more than the copy).
inline constexpr std::size_t frameBatchCopyBelow = 2048;

// One gather write and what is in it. Kept by its connection and reused, so that building a
// batch allocates nothing once it has grown to its working size.
class FrameBatch {
public:
    // Takes the messages at the front of [first, last) (each with a `head` and a `body`, byte
    // strings whose frame is head then body) that fit `bound`, at least one when there is
    // one; returns how many it took. What it held before is forgotten. The buffers refer to
    // the staging block and to the messages' bodies: both stay as they are until the write is
    // done.
    template <class Iterator>
    std::size_t build(Iterator first, Iterator last, std::size_t bound = frameBatchBound) {
        clear();
        for (; first != last; ++first) {
            std::string_view const head(first->head);
            std::string_view const body(first->body);
            std::uint64_t const payload = head.size() + body.size();
            auto const header = binaryFrameHeader(payload);
            std::uint64_t const frame = header.size + payload;
            if (messages_ > 0 && (bytes_ + frame > bound || spans_.size() + 2 > frameBatchPieces))
                break;
            stage(header.view());
            stage(head);
            if (body.size() <= frameBatchCopyBelow)
                stage(body);
            else
                spans_.push_back({false, 0, body.data(), body.size()});
            ++messages_;
            bytes_ += frame;
            if (bytes_ >= bound) break;
        }
        for (auto const& span : spans_)
            buffers_.emplace_back(span.staged ? staging_.data() + span.offset : span.data,
                                  span.size);
        return messages_;
    }

    void clear() noexcept {
        staging_.clear();
        spans_.clear();
        buffers_.clear();
        messages_ = 0;
        bytes_ = 0;
    }

    std::vector<boost::asio::const_buffer> const& buffers() const noexcept { return buffers_; }
    std::size_t messages() const noexcept { return messages_; }
    std::uint64_t bytes() const noexcept { return bytes_; } // frames: headers and payloads

private:
    struct Span {
        bool staged = false; // in the staging block, at offset; else at data
        std::size_t offset = 0;
        char const* data = nullptr;
        std::size_t size = 0;
    };

    void stage(std::string_view bytes) {
        if (bytes.empty()) return;
        if (spans_.empty() || !spans_.back().staged)
            spans_.push_back({true, staging_.size(), nullptr, 0});
        staging_.append(bytes);
        spans_.back().size += bytes.size();
    }

    std::string staging_;
    std::vector<Span> spans_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t messages_ = 0;
    std::uint64_t bytes_ = 0;
};

} // namespace localclient
