// The text of the failure an action raises, for tests that pin failure texts.
#pragma once

#include "platform/failure.hpp"

#include <string>

namespace testing_support {

// The failure's text, or "(no failure)" when the action returns.
template <typename Action> std::string failureText(Action&& action) {
    try {
        action();
    } catch (const platform::Failure& failure) {
        return failure.text();
    }
    return "(no failure)";
}

} // namespace testing_support
