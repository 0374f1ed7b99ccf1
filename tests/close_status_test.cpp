// The check of a close frame's reason, at each boundary of UTF-8's encoding forms. (The codes
// and the texts are covered on the wire, in websocket_test.)
#include "platform/close_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs platform::isValidUtf8 over a table of texts that pairs the first and last valid sequences
// of each length with their nearest invalid neighbours, so a range check that is off by one fails
// a named row.
TEST(CloseReason, IsWellFormedUtf8AtEveryBoundaryOfTheEncoding) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The invalid rows decode to values just outside a form's range: E0 9F BF gives U+07FF, which
    // fits in two bytes, and F4 90 80 80 gives 0x110000. The NUL row passes its length, or the
    // text would end after "a".
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII up to DEL", "a\x7f", true},
        {"NUL inside", std::string("a\0b", 3), true},
        {"smallest two-byte form, U+0080", "\xc2\x80", true},
        {"largest two-byte form, U+07FF", "\xdf\xbf", true},
        {"smallest three-byte form, U+0800", "\xe0\xa0\x80", true},
        {"last before the surrogates, U+D7FF", "\xed\x9f\xbf", true},
        {"first after the surrogates, U+E000", "\xee\x80\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"smallest four-byte form, U+10000", "\xf0\x90\x80\x80", true},
        {"largest code point, U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"continuation byte alone", "\x80", false},
        {"overlong two-byte lead C0", "\xc0\x80", false},
        {"overlong two-byte lead C1", "\xc1\xbf", false},
        {"overlong three-byte form", "\xe0\x9f\xbf", false},
        {"first surrogate, U+D800", "\xed\xa0\x80", false},
        {"last surrogate, U+DFFF", "\xed\xbf\xbf", false},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead F5", "\xf5\x80\x80\x80", false},
        {"lead FF", "\xff", false},
        {"two-byte form cut", "ok\xc3", false},
        {"four-byte form cut after three", "\xf0\x90\x80", false},
        {"ASCII where a continuation belongs", "\xe2\x82z", false},
        {"new lead where a continuation belongs", "\xe2\xc3\xa9", false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which one failed.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::isValidUtf8(c.text), c.valid) << c.name;
    }
}

} // namespace
