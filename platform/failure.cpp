#include "failure.hpp"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <unistd.h>

// libbacktrace, which the stack-trace library is built on and exports. Its header sits in a
// compiler's private directory; the build names it by its path (BACKTRACE_HEADER).
#include BACKTRACE_HEADER

namespace platform {

Failure::Failure(std::string text, std::vector<const void*> stack)
    : text_(std::move(text)), stack_(std::move(stack)) {}

// Kept out of line so that it is always the frame skipped below.
[[noreturn]] __attribute__((noinline)) void fail(std::string_view text) {
    std::vector<const void*> stack;
    for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace(1, 128)) {
        stack.push_back(frame.address());
    }
    throw Failure(std::string(text), std::move(stack));
}

namespace {

// One function of a call chain; calls that the compiler inlined share an address.
struct SourceFrame {
    std::string function;
    std::string file;
    int line = 0;
};

// The functions at `address`, innermost first, inlined ones included.
std::vector<SourceFrame> sourceFramesAt(backtrace_state* state, const void* address) {
    std::vector<SourceFrame> frames;
    if (state != nullptr) {
        // A return address points past its call; one byte back lies within it.
        const std::uintptr_t pc = reinterpret_cast<std::uintptr_t>(address) - 1;
        backtrace_pcinfo(
            state, pc,
            [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
                if (function != nullptr) {
                    static_cast<std::vector<SourceFrame>*>(data)->push_back(
                        {boost::core::demangle(function), file != nullptr ? file : "", line});
                }
                return 0;
            },
            [](void*, const char*, int) {}, &frames);
    }
    if (frames.empty()) {
        // No debugging information here: the symbol table's name at least.
        const boost::stacktrace::frame frame(address);
        frames.push_back(
            {frame.name(), frame.source_file(), static_cast<int>(frame.source_line())});
    }
    return frames;
}

} // namespace

std::string formatFailureReport(const Failure& failure) {
    std::ostringstream report;
    report << "panic: " << failure.text() << "\n\n";
    backtrace_state* state = backtrace_create_state(
        nullptr, 0, [](void*, const char*, int) {}, nullptr);
    std::size_t index = 0;
    for (const void* address : failure.stack()) {
        for (const SourceFrame& frame : sourceFramesAt(state, address)) {
            report << (index < 10 ? " " : "") << index << "# "
                   << (frame.function.empty() ? "??" : frame.function);
            if (!frame.file.empty()) report << "\n\t" << frame.file << ':' << frame.line;
            report << '\n';
            ++index;
        }
    }
    return report.str();
}

void writeFailureReport(const Failure& failure) {
    const std::string report = formatFailureReport(failure);
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string systemErrorText(int errorNumber) {
    std::string text = std::strerror(errorNumber);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace platform
