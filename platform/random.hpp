// Unpredictable bytes from the kernel's CSPRNG (getrandom).
#pragma once

#include "frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Fills `out` from getrandom; a failure of the system source is raised.
void fillRandom(std::span<std::uint8_t> out);

// Hands out frame masking keys (RFC 6455 §5.3: unpredictable, fresh per frame) from a block
// of random bytes drawn at once, so a large message costs one system call per 64 frames.
class MaskingKeySource {
public:
    MaskingKey next();

private:
    std::array<std::uint8_t, 256> block_{};
    std::size_t used_ = block_.size();
};

} // namespace platform
