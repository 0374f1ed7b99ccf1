// An owned, growable byte string for large data: a received message, a file's contents.
//
// Unlike std::string it neither zero-fills what it reserves nor copies on growth: it grows
// with realloc, which for large blocks moves pages instead of bytes, so growing a 512 MiB
// message never holds two copies of it at once. Reserved space that is never written is
// never touched, so it costs address space, not memory.
#pragma once

#include "failure.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~Buffer() { std::free(data_); }

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Makes room for at least `count` more bytes and returns where they go; `commit` then
    // counts the bytes actually written there. Growth at least doubles the capacity.
    char* prepare(std::size_t count) {
        if (capacity_ - size_ < count) {
            std::size_t wanted = capacity_ < 4096 ? 4096 : capacity_;
            while (wanted - size_ < count) {
                if (wanted > static_cast<std::size_t>(-1) / 2) failAllocation(size_ + count);
                wanted *= 2;
            }
            reserveExactly(wanted);
        }
        return data_ + size_;
    }
    void commit(std::size_t count) noexcept { size_ += count; }

    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        char* tail = prepare(bytes.size());
        __builtin_memcpy(tail, bytes.data(), bytes.size());
        commit(bytes.size());
    }

    // Sets the capacity to `capacity` (at least the size), without touching new space.
    void reserveExactly(std::size_t capacity) {
        if (capacity < size_) capacity = size_;
        if (capacity == capacity_) return;
        void* grown = std::realloc(data_, capacity == 0 ? 1 : capacity);
        if (grown == nullptr) failAllocation(capacity);
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    void clear() noexcept { size_ = 0; }

private:
    // Running out of memory is a failure like any other: reported, not a crash.
    [[noreturn]] static void failAllocation(std::size_t bytes) {
        fail("out of memory: cannot allocate " + std::to_string(bytes) + " bytes");
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace platform
