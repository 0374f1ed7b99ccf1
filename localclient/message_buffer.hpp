// The buffer a whole request message is read into: a dynamic buffer for Beast that grows with
// realloc. For large blocks realloc moves pages rather than bytes, so a message of hundreds of
// MiB is never copied while it arrives and never held twice, and room reserved ahead of the
// bytes costs address space only until they arrive. It grows with what arrives, never by what
// a peer announced: its reader asks for at most growthRoom() at a time, so that a block is
// filled before the next one, twice its size, is taken. What it holds is counted against the
// memory budget for as long as it holds it.
#pragma once

#include <boost/asio/buffer.hpp>

#include "localclient/budget.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace localclient {

class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    MessageBuffer() noexcept = default;
    explicit MessageBuffer(Budget* budget) noexcept : charge_(budget) {}
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    MessageBuffer(MessageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), allocationFailed_(other.allocationFailed_),
          prefaulted_(std::exchange(other.prefaulted_, 0)), charge_(std::move(other.charge_)) {}
    MessageBuffer& operator=(MessageBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(allocationFailed_, other.allocationFailed_);
        std::swap(prefaulted_, other.prefaulted_);
        std::swap(charge_, other.charge_);
        return *this;
    }
    ~MessageBuffer() { std::free(data_); }

    std::string_view view() const noexcept { return {data_, size_}; }
    // The most a read may ask for now: the rest of the block, or, once it is full, as much
    // again as it holds (the first block: 4 KiB).
    std::size_t growthRoom() const noexcept {
        return capacity_ > size_ ? capacity_ - size_ : std::max(size_, firstBlock);
    }
    // Whether growing failed because the system had no memory to give.
    bool allocationFailed() const noexcept { return allocationFailed_; }

    // The dynamic buffer operations.
    std::size_t size() const noexcept { return size_; }
    // No limit of its own: the connection checks its messages against its limits.
    std::size_t max_size() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    std::size_t capacity() const noexcept { return capacity_; }
    const_buffers_type data() const noexcept { return {data_, size_}; }
    mutable_buffers_type prepare(std::size_t count) {
        if (count > max_size() - size_) throw std::length_error("message buffer overflow");
        if (count > capacity_ - size_) {
            std::size_t wanted = capacity_ < firstBlock ? firstBlock : capacity_;
            while (wanted - size_ < count)
                wanted = wanted > max_size() / 2 ? size_ + count : wanted * 2;
            void* grown = std::realloc(data_, wanted);
            // Beast turns a length_error into an error of this connection alone; a
            // bad_alloc would escape the event loop and stop the whole server.
            if (grown == nullptr) {
                allocationFailed_ = true;
                throw std::length_error("message buffer: out of memory");
            }
            data_ = static_cast<char*>(grown);
            capacity_ = wanted;
            charge_.set(held());
        }
        return {data_ + size_, count};
    }
    void commit(std::size_t count) noexcept {
        size_ += std::min(count, capacity_ - size_);
        prefault();
        charge_.set(held());
    }
    void consume(std::size_t count) noexcept {
        count = std::min(count, size_);
        std::memmove(data_, data_ + count, size_ - count);
        size_ -= count;
        charge_.set(held());
    }

    static constexpr std::size_t firstBlock = 4096;

private:
    // What the buffer costs: a small block is memory as soon as it is allocated (at most twice
    // the bytes that arrived, or the first block); of a large one (mapped by the allocator)
    // only the pages the bytes, or the prefaulting just ahead of them, have reached.
    std::size_t held() const noexcept {
        return capacity_ <= smallBlock ? capacity_ : std::max(size_, prefaulted_);
    }
    static constexpr std::size_t smallBlock = 1 << 20;

    // Fresh pages of a large buffer are faulted in a stretch at a time, just ahead of the
    // bytes that have arrived, rather than one page per fault as they arrive: a stretch costs
    // one system call where its pages would cost one fault each.
    void prefault() noexcept {
        constexpr std::size_t stretch = 512 * 1024;
        constexpr std::uintptr_t page = 4096;
        if (capacity_ <= smallBlock || size_ + page <= prefaulted_) return;
        auto const base = reinterpret_cast<std::uintptr_t>(data_);
        auto const from = (base + std::max(prefaulted_, size_) + page - 1) & ~(page - 1);
        auto const end = std::min(capacity_, size_ + stretch);
        auto const to = (base + end) & ~(page - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        prefaulted_ = end;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool allocationFailed_ = false;
    std::size_t prefaulted_ = 0; // bytes from the start whose pages are known to be faulted in
    Charge charge_;
};

} // namespace localclient
