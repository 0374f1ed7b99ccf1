// localclient as a child process on the loopback host, for tests that drive the real
// executable: its standard error captured (or closed, or a pipe nobody reads), its resource
// limits set, its memory, CPU time and descriptors read from /proc.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Where the child's standard error goes.
enum class ErrorOutput {
    file,           // a temporary file, read by log()
    closed,         // descriptors 0, 1 and 2 all closed at exec
    unreadPipe,     // a pipe the test reads only when it calls drainErrorPipe()
    readerGonePipe, // a pipe whose read end is closed before the child writes anything
};

struct LocalClientLaunch {
    // After the program name. Unless one of them starts with "--port", "--port 0" is added
    // (or, where the listening line cannot be read, "--port P" with a port found free).
    std::vector<std::string> arguments;
    ErrorOutput errorOutput = ErrorOutput::file;
    rlim_t fileLimit = 0;              // RLIMIT_NOFILE, soft and hard; 0 leaves it alone
    std::size_t addressSpaceLimit = 0; // RLIMIT_AS in bytes; 0 leaves it alone
};

class LocalClientProcess {
public:
    // Starts the program and waits until it listens; throws std::runtime_error (with what it
    // logged) when it does not within 10 s. SIGPIPE has its default action in the child.
    LocalClientProcess(const std::filesystem::path& program, const LocalClientLaunch& launch);
    LocalClientProcess(const LocalClientProcess&) = delete;
    LocalClientProcess& operator=(const LocalClientProcess&) = delete;
    ~LocalClientProcess();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const;

    // Stops it the way an operator does (SIGTERM) and gives its exit status, or 128 + the
    // signal that ended it: not 0 when it crashed or, under the sanitizers, leaked. A child
    // still there after 10 s is killed.
    int stop();

    // What it has logged so far: the file's contents, or what was read from the pipe.
    std::string log();
    // Waits until the log holds `text`; false when it does not within `limit`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit);
    // Reads what the pipe holds now without waiting (ErrorOutput::unreadPipe); returns it and
    // appends it to log().
    std::string drainErrorPipe();
    // Bytes waiting in the pipe (ErrorOutput::unreadPipe).
    std::size_t errorPipeBytes() const;

    // The number of the connection the server logged as open from 127.0.0.1:localPort,
    // waiting up to `limit` for the line; nullopt when it never came. Asked once for each
    // connection: the loopback host reuses a closed connection's port at once, so a number
    // given before is never given again.
    std::optional<std::uint64_t> connectionId(std::uint16_t localPort,
                                              std::chrono::milliseconds limit);
    // The first log line starting with "[conn N] closed" (without its line end), waiting up
    // to `limit` for it; empty when it never came.
    std::string closedLine(std::uint64_t id, std::chrono::milliseconds limit);

    // A value of /proc/PID/status in kB ("VmRSS", "VmHWM", "VmPeak"); -1 when unreadable.
    long statusKb(const std::string& field) const;
    // User plus system CPU time so far.
    std::chrono::duration<double> cpuTime() const;
    // Descriptors it has open, and what one of them refers to ("/dev/null", "socket:[…]").
    std::size_t openDescriptors() const;
    std::string descriptorTarget(int fd) const;

private:
    void spawn(const std::vector<std::string>& arguments, const LocalClientLaunch& launch);
    bool awaitListeningLine();

    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path logPath_;
    int pipe_ = -1; // the read end of the error pipe
    std::string piped_;
    std::set<std::uint64_t> given_; // connection numbers connectionId() has given
};

// Lines of `log` that contain `text`.
std::vector<std::string> linesContaining(const std::string& log, const std::string& text);

} // namespace testing_support
