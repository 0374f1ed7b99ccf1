// The client protocol's length field, written independently of the code under test.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// `value` as the protocol's length field: 8 bytes, big-endian.
inline std::string lengthField(std::uint64_t value) {
    std::string field(8, '\0');
    for (int i = 0; i < 8; ++i)
        field[static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
    return field;
}

} // namespace testing_support
