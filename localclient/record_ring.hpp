// Records of any size from one thread to one other, through one block of memory: the
// producer copies a record in and publishes it with one store, the consumer reads it in place
// and releases it with one store; no lock and no allocation per record. A record that does
// not fit in what is free is refused (the producer decides what that costs).
//
// The block is allocated whole and its pages are touched as records first reach them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace localclient {

class RecordRing {
public:
    // `capacity` bytes of records at most (headers included, 8 bytes each record, and records
    // padded to 8 bytes).
    explicit RecordRing(std::size_t capacity)
        : capacity_(roundUp(capacity < headerSize ? headerSize : capacity)),
          block_(new (std::align_val_t{64}) std::byte[capacity_]) {}
    RecordRing(RecordRing const&) = delete;
    RecordRing& operator=(RecordRing const&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    // What a record of `size` bytes takes of the block.
    static constexpr std::size_t footprint(std::size_t size) noexcept {
        return headerSize + roundUp(size);
    }

    // Producer: copies the record made of `first` then `second` in and publishes it; false
    // when the ring has no room for it.
    bool push(std::span<std::byte const> first, std::span<std::byte const> second = {}) {
        std::size_t const size = first.size() + second.size();
        std::size_t const need = footprint(size);
        std::uint64_t const tail = tail_.load(std::memory_order_relaxed);
        std::uint64_t head = headSeen_;
        auto const free = [&] { return capacity_ - static_cast<std::size_t>(tail - head); };
        std::size_t const offset = static_cast<std::size_t>(tail % capacity_);
        std::size_t const toEnd = capacity_ - offset;
        // A record that would not fit before the block's end goes on from its start.
        bool const wrap = need > toEnd;
        std::size_t const wanted = need + (wrap ? toEnd : 0);
        if (wanted > free()) {
            headSeen_ = head = head_.load(std::memory_order_acquire);
            if (wanted > free()) return false;
        }
        std::size_t at = offset;
        std::uint64_t skipped = 0;
        if (wrap) {
            writeHeader(offset, skipMark, 0);
            at = 0;
            skipped = toEnd;
        }
        writeHeader(at, recordMark, static_cast<std::uint32_t>(size));
        if (!first.empty()) std::memcpy(block_.get() + at + headerSize, first.data(), first.size());
        if (!second.empty())
            std::memcpy(block_.get() + at + headerSize + first.size(), second.data(),
                        second.size());
        tail_.store(tail + skipped + need, std::memory_order_release);
        // The lines the next records go to were last read by the consumer, on another core:
        // they are asked for now, so that the writes to come do not wait for them.
        if (std::size_t const ahead = at + need + prefetchAhead; ahead < capacity_)
            prefetchForWriting(block_.get() + ahead);
        return true;
    }

    // Consumer: the oldest record, in place, or an empty span when there is none; it stays
    // valid until pop().
    std::span<std::byte const> front() noexcept {
        for (;;) {
            if (head_.load(std::memory_order_relaxed) == tailSeen_) {
                tailSeen_ = tail_.load(std::memory_order_acquire);
                if (head_.load(std::memory_order_relaxed) == tailSeen_) return {};
            }
            std::uint64_t const head = head_.load(std::memory_order_relaxed);
            std::size_t const offset = static_cast<std::size_t>(head % capacity_);
            std::uint32_t mark = 0;
            std::uint32_t size = 0;
            std::memcpy(&mark, block_.get() + offset, sizeof mark);
            std::memcpy(&size, block_.get() + offset + sizeof mark, sizeof size);
            if (mark == skipMark) {
                head_.store(head + (capacity_ - offset), std::memory_order_release);
                continue;
            }
            frontSize_ = size;
            return {block_.get() + offset + headerSize, size};
        }
    }
    // After front(): releases the record it gave.
    void pop() noexcept {
        head_.store(head_.load(std::memory_order_relaxed) + footprint(frontSize_),
                    std::memory_order_release);
    }

    // Either side: no record waits (as last published).
    bool empty() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    static constexpr std::size_t headerSize = 8;
    static constexpr std::size_t prefetchAhead = 4 * 64;
    static constexpr std::uint32_t recordMark = 1;
    static constexpr std::uint32_t skipMark = 2; // the rest of the block is unused: go on at 0

    // Asks for a line to be owned by this core (x86's PREFETCHW, a no-op where the processor
    // lacks it).
    static void prefetchForWriting(std::byte const* at) noexcept {
#if defined(__x86_64__)
        asm volatile("prefetchw %0" : : "m"(*at));
#else
        __builtin_prefetch(at, 1);
#endif
    }
    static constexpr std::size_t roundUp(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
    void writeHeader(std::size_t at, std::uint32_t mark, std::uint32_t size) noexcept {
        std::memcpy(block_.get() + at, &mark, sizeof mark);
        std::memcpy(block_.get() + at + sizeof mark, &size, sizeof size);
    }

    std::size_t const capacity_;
    struct Free {
        void operator()(std::byte* block) const noexcept {
            ::operator delete[](block, std::align_val_t{64});
        }
    };
    // Not initialised: pages are touched as used. On a cache line's boundary, so that a
    // record of 64 bytes takes one line.
    std::unique_ptr<std::byte[], Free> block_;
    // Running byte counts: records are published up to tail_ and released up to head_.
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    std::uint64_t headSeen_ = 0; // the producer's last look at head_
    alignas(64) std::atomic<std::uint64_t> head_{0};
    std::uint64_t tailSeen_ = 0; // the consumer's last look at tail_
    std::uint32_t frontSize_ = 0;
};

} // namespace localclient
