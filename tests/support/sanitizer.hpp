// UNDER_ADDRESS_SANITIZER: 1 in a build with the address sanitizer, whose reservations of
// address space no small RLIMIT_AS leaves room for, and 0 otherwise.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef UNDER_ADDRESS_SANITIZER
#define UNDER_ADDRESS_SANITIZER 0
#endif

#include <chrono>

namespace testing_support {

// How many times slower the sanitizer build runs the same work: the one factor by which the
// deadlines that must exist (a condition waited for, a bound on a step that may legitimately
// take a while) grow in that build. No test asserts that anything took less than a time that
// this does not scale; a loaded machine is met by generous deadlines, not by this factor.
inline constexpr int sanitizerSlowdown = UNDER_ADDRESS_SANITIZER ? 4 : 1;

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
    return limit * sanitizerSlowdown;
}

} // namespace testing_support
