/*
 * Draws kernel randomness, either directly into a caller's buffer or through a block from which
 * masking keys are cut in sequence.
 */
#include "random.hpp"

#include "failure.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace platform {

void fillRandom(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // May deliver fewer bytes than asked, so the loop continues behind those already filled.
        const ssize_t count = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("getrandom: " + systemErrorText(errno));
        }
        filled += static_cast<std::size_t>(count);
    }
}

MaskingKey MaskingKeySource::next() {
    // True on the first call too, as used_ starts at 256.
    if (used_ + 4 > block_.size()) {
        fillRandom(block_);
        used_ = 0;
    }
    MaskingKey key;
    std::memcpy(key.data(), block_.data() + used_, key.size());
    // Wiped once handed out, so no key stays readable after use.
    std::memset(block_.data() + used_, 0, key.size());
    used_ += key.size();
    return key;
}

} // namespace platform
