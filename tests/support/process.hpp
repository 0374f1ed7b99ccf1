// Runs a program as a child process and collects what it wrote, for end-to-end tests.
#pragma once

#include "tests/support/sanitizer.hpp"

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
    std::chrono::milliseconds timeLimit = scaled(std::chrono::milliseconds(20'000));
    bool ignoreSigpipe = false;         // start the child with SIGPIPE ignored
    bool stdoutReaderGone = false;      // standard output is a pipe whose reader has closed it
    std::filesystem::path stdoutFile;   // standard output written to this file ("/dev/full")
                                        // instead of being collected; empty: collected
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
// up, so that tests may listen on fixed ports (1977 above all) without meeting any other
// program. Unprivileged, it goes through a user namespace of its own, which the kernel grants
// only to a process with a single thread: call it from the main thread before any other
// thread starts. Returns the empty text, or why no private network could be had; then the
// process must not use fixed ports (it may still be in the host's network).
std::string enterPrivateNetwork();

// Moves the calling thread alone (and the processes it starts) into a further network
// namespace with the loopback interface up, so that several threads may each have their own
// fixed ports. Only after enterPrivateNetwork succeeded, which grants the right to it.
// Returns the empty text, or why not (the thread then stays where it was).
std::string enterThreadNetwork();

// Moves the calling process into a mount namespace of its own, where the files that name
// resolution reads (/etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf) are the texts given,
// bind-mounted over the host's: a resolver configuration of the process's own, which the host
// never sees. Only after enterPrivateNetwork succeeded (so a nameserver on the loopback host is
// the namespace's own), and before the process resolves any name (the C library reads the
// files once). Returns the empty text, or why not.
std::string enterPrivateResolver(const std::string& hosts, const std::string& resolvConf,
                                 const std::string& nsswitch);

} // namespace testing_support
