// The frames of a faulty message (faults.hpp) as gather writes of bounded batches, free of
// sockets: whole frames, in their order, as many as fit the batch bound (a larger frame goes
// alone), up to where a cut ends the message (the frame it falls in cut short). Headers and
// short payloads are copied one after another into a staging block, longer payloads written
// from where they lie in the message, so that a message of any size and any fragment size
// costs the staging block and never a copy of its own. A masked payload and a control
// frame's filler are made in the staging block.
#pragma once

#include "localclient/faults.hpp"
#include "localclient/frame_batch.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

class FaultyFrameBatch {
public:
    // Takes the frames from `next` on that fit `bound`, at least one when one is left, none
    // past byte `cut` of the frames (the frame it falls in cut there); returns the frame to
    // take next (frames.count(), or the frame after a cut, when none is left). What it held
    // before is forgotten; the buffers refer to the staging block and to the message, both of
    // which stay as they are until the write is done.
    std::uint64_t build(FaultyFrames const& frames, std::uint64_t next, std::uint64_t cut,
                        std::size_t bound = frameBatchBound) {
        clear();
        std::uint64_t const start = frames.startOf(next);
        std::uint64_t at = start;
        for (; next < frames.count() && at < cut; ++next) {
            auto const frame = frames.at(next);
            // Three pieces at most: the header, the payload across the head and the body.
            if (frames_ > 0 &&
                (bytes_ + frame.bytes() > bound || spans_.size() + 3 > frameBatchPieces))
                break;
            auto left = std::min(frame.bytes(), cut - at);
            auto const header = std::min<std::uint64_t>(left, frame.header.size);
            stage(frame.header.view().substr(0, static_cast<std::size_t>(header)));
            left -= header;
            if (frame.masked && left > 0) {
                auto const key = std::min<std::uint64_t>(left, 4);
                stage({reinterpret_cast<char const*>(faultMaskKey), static_cast<std::size_t>(key)});
                left -= key;
            }
            if (frame.filler) {
                fill(static_cast<std::size_t>(left));
            } else {
                bool const staged = frame.masked || frame.size <= frameBatchCopyBelow;
                for (std::uint64_t done = 0; done < left;) {
                    auto const piece = frames.payload(frame.offset + done, left - done);
                    if (frame.masked)
                        mask(piece, done);
                    else if (staged)
                        stage(piece);
                    else
                        spans_.push_back({false, 0, piece.data(), piece.size()});
                    done += piece.size();
                }
            }
            at += std::min(frame.bytes(), cut - at);
            bytes_ = at - start;
            ++frames_;
            if (bytes_ >= bound) {
                ++next;
                break;
            }
        }
        if (at >= cut) next = frames.count();
        for (auto const& span : spans_)
            buffers_.emplace_back(span.staged ? staging_.data() + span.offset : span.data,
                                  span.size);
        return next;
    }

    void clear() noexcept {
        staging_.clear();
        spans_.clear();
        buffers_.clear();
        frames_ = 0;
        bytes_ = 0;
    }

    std::vector<boost::asio::const_buffer> const& buffers() const noexcept { return buffers_; }
    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t bytes() const noexcept { return bytes_; }
    // What it holds of its own, for the budget.
    std::uint64_t held() const noexcept {
        return staging_.capacity() + spans_.capacity() * sizeof(Span) +
               buffers_.capacity() * sizeof(boost::asio::const_buffer);
    }

private:
    struct Span {
        bool staged = false; // in the staging block, at offset; else at data
        std::size_t offset = 0;
        char const* data = nullptr;
        std::size_t size = 0;
    };

    Span& stagedSpan() {
        if (spans_.empty() || !spans_.back().staged)
            spans_.push_back({true, staging_.size(), nullptr, 0});
        return spans_.back();
    }
    void stage(std::string_view bytes) {
        if (bytes.empty()) return;
        stagedSpan().size += bytes.size();
        staging_.append(bytes);
    }
    void fill(std::size_t count) {
        if (count == 0) return;
        stagedSpan().size += count;
        staging_.append(count, 'p');
    }
    // `bytes` masked, the first of them at `from` in its frame's payload.
    void mask(std::string_view bytes, std::uint64_t from) {
        if (bytes.empty()) return;
        stagedSpan().size += bytes.size();
        for (std::size_t i = 0; i < bytes.size(); ++i)
            staging_ += static_cast<char>(bytes[i] ^ faultMaskKey[(from + i) % 4]);
    }

    std::string staging_;
    std::vector<Span> spans_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
};

} // namespace localclient
