// Runs a program as a child process and collects what it wrote, for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exitStatus = -1;   // the exit status when the child exited
    int signal = 0;        // the signal that ended it, if one did
    bool timedOut = false; // killed after the time limit
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::filesystem::path workingDirectory = ".";
    std::vector<std::string> environment; // "NAME=value" added to or replacing the parent's
    std::chrono::milliseconds timeLimit{20'000};
    bool ignoreSigpipe = false;         // start the child with SIGPIPE ignored
    bool stdoutReaderGone = false;      // standard output is a pipe whose reader has closed it
    std::size_t addressSpaceLimit = 0;  // RLIMIT_AS of the child in bytes; 0 leaves it alone
    std::vector<int> closedDescriptors; // of 0, 1 and 2: closed in the child when it starts
};

ProcessResult runProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// A fresh, empty directory under the system's temporary directory, removed on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Moves the calling process into a network namespace of its own with the loopback interface
// up, so that tests may listen on fixed ports without colliding. Call before starting threads.
// Returns false (and leaves the process where it was) when the system does not allow it.
bool enterPrivateNetwork();

} // namespace testing_support
