// The one failure type: a text and the call stack captured where the failure was raised.
// Failures are raised anywhere and caught only by the program's entry, which reports them.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Failure : public std::exception {
public:
    // Captures the calling thread's stack, innermost first, without the frames of `fail`.
    explicit Failure(std::string text, std::vector<const void*> stack);

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    const std::vector<const void*>& stack() const noexcept { return stack_; }

private:
    std::string text_;
    std::vector<const void*> stack_;
};

// Raises a Failure with `text` and the stack of the caller.
[[noreturn]] void fail(std::string_view text);

// "panic: " + the text, a blank line and the stack with function names, files and lines.
std::string formatFailureReport(const Failure& failure);

// Writes the report to standard error in one write.
void writeFailureReport(const Failure& failure);

// The system's text for an errno value, as in "no such file or directory".
std::string systemErrorText(int errorNumber);

} // namespace platform
