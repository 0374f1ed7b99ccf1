// What the fuzz targets share: an expectation that aborts with a message, and byte views.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void broken(const char* expectation, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: expectation broken: %s\n", file, line, expectation);
    std::abort();
}

#define FUZZ_EXPECT(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) ::fuzz::broken(#condition, __FILE__, __LINE__);                          \
    } while (false)

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Whether `part` lies wholly inside `whole` (an empty view anywhere within or at its end).
inline bool liesInside(std::string_view part, std::string_view whole) {
    const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    return at >= begin && at + part.size() <= begin + whole.size();
}

inline bool isOneOf(std::string_view text, std::initializer_list<std::string_view> texts) {
    for (const std::string_view candidate : texts) {
        if (text == candidate) return true;
    }
    return false;
}

} // namespace fuzz
