/*
 * Runs localclient as a child process and lets a test watch it from outside. The constructor forks
 * it through spawn() and waits until it listens, taking the port from its log where that can be
 * read and probing a chosen port otherwise. The log comes from a temporary file, or from a pipe
 * whose bytes collect in piped_ when something drains it. Memory, processor time and descriptors
 * are read from /proc by pid_, which holds until stop() collects the child and sets it to -1.
 */
#include "localclient_process.hpp"

#include "files.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto startLimit = 10s;
constexpr std::string_view listeningPrefix = "localclient: listening on ws://";

// A port nobody listens on at the moment (the kernel's choice for an ephemeral bind).
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, which has the kernel pick one; getsockname() reads the pick back.
    // Once the socket is closed anyone may take the port, so the caller must be ready to try
    // again.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A bare TCP connect that is closed at once, so each successful probe shows up at the child as a
// short connection.
bool acceptsConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

} // namespace

LocalClientProcess::LocalClientProcess(const std::filesystem::path& program,
                                       const LocalClientLaunch& launch) {
    bool hasPort = false;
    // A prefix test, so "--port" and "--port=7001" both count.
    for (const std::string& argument : launch.arguments)
        hasPort = hasPort || argument.rfind("--port", 0) == 0;
    std::vector<std::string> arguments{program.string()};
    const bool logReadable =
        launch.errorOutput == ErrorOutput::file || launch.errorOutput == ErrorOutput::unreadPipe;
    if (logReadable) {
        if (!hasPort) arguments.insert(arguments.end(), {"--port", "0"});
        arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
        spawn(arguments, launch);
        if (!awaitListeningLine()) {
            // A constructor that throws gets no destructor call, so the child has to be stopped
            // here or it would outlive the object.
            const std::string logged = log();
            stop();
            throw std::runtime_error("localclient did not start listening; it logged:\n" + logged);
        }
        return;
    }
    // Nothing to read the port from: a port found free, and another when someone took it
    // between the probe and the child's bind.
    if (hasPort) throw std::runtime_error("a fixed port needs a readable log");
    int status = -1;
    // Each attempt takes a new port and has the full startLimit to itself.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        std::vector<std::string> withPort = arguments;
        withPort.insert(withPort.end(), {"--port", std::to_string(port_)});
        withPort.insert(withPort.end(), launch.arguments.begin(), launch.arguments.end());
        spawn(withPort, launch);
        const auto deadline = Clock::now() + startLimit;
        while (Clock::now() < deadline && running() && !acceptsConnections(port_))
            std::this_thread::sleep_for(10ms);
        // An accepted connection alone proves little: another process may hold the port while the
        // child has already failed to bind. The child must be alive as well.
        if (running() && acceptsConnections(port_)) return;
        status = stop();
    }
    throw std::runtime_error("localclient did not start listening on a free port (exit status " +
                             std::to_string(status) + ", 128 + N for signal N)");
}

void LocalClientProcess::spawn(const std::vector<std::string>& arguments,
                               const LocalClientLaunch& launch) {
    // execv() wants pointers to writable characters, so argv points into this copy. Both are built
    // before the fork, because allocating memory is not allowed between fork and exec.
    std::vector<std::string> strings = arguments;
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int errorFd = -1;
    int pipeEnds[2] = {-1, -1};
    if (launch.errorOutput == ErrorOutput::file) {
        char pattern[] = "/tmp/localclient-log-XXXXXX";
        errorFd = ::mkostemp(pattern, O_CLOEXEC);
        if (errorFd < 0) throw std::runtime_error("mkstemp failed");
        logPath_ = pattern;
    } else if (launch.errorOutput != ErrorOutput::closed) {
        // Once the pipe is full, a blocking write to standard error makes the child wait until the
        // test drains it.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(pipeEnds[0], F_SETPIPE_SZ, 65536);
        errorFd = pipeEnds[1];
    }
    // Close-on-exec applies to this descriptor but not to the copies dup2() makes, so the child
    // keeps its standard streams across the exec.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (launch.errorOutput == ErrorOutput::closed) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        } else {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(errorFd, STDERR_FILENO);
        }
        // Nothing of the test process leaks in: the descriptor limits are the child's own.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives fork and exec. Emptied, it lets the SIGTERM from stop() through
        // even if the calling thread had blocked it.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Zero leaves the inherited limit. Otherwise the soft and hard limits are equal; status
        // 125 tells a limit that could not be set from 127, a program that could not be run.
        if (launch.fileLimit != 0) {
            const rlimit limit{launch.fileLimit, launch.fileLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        if (launch.addressSpaceLimit != 0) {
            const rlimit limit{launch.addressSpaceLimit, launch.addressSpaceLimit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    if (launch.errorOutput == ErrorOutput::file) ::close(errorFd);
    // The parent must give up its write end, or reading the pipe would not reach end of file when
    // the child exits.
    if (pipeEnds[0] >= 0) {
        ::close(pipeEnds[1]);
        pipe_ = pipeEnds[0];
        if (launch.errorOutput == ErrorOutput::readerGonePipe) {
            ::close(pipe_);
            // From here on the object behaves as one without a pipe, and log() stays empty.
            pipe_ = -1;
        }
    }
}

bool LocalClientProcess::awaitListeningLine() {
    const auto deadline = Clock::now() + startLimit;
    while (Clock::now() < deadline) {
        if (pipe_ >= 0) {
            // Only up to the end of the listening line: the rest stays in the pipe.
            pollfd watched{pipe_, POLLIN, 0};
            // A short wait, so that the deadline and the child's exit are still noticed while the
            // pipe is silent.
            if (::poll(&watched, 1, 50) > 0) {
                char c;
                if (::read(pipe_, &c, 1) != 1) return false;
                piped_ += c;
            }
        } else {
            std::this_thread::sleep_for(10ms);
        }
        const std::string text = pipe_ >= 0 ? piped_ : readBytes(logPath_).value_or("");
        const std::size_t at = text.find(listeningPrefix);
        // The line must be complete: with its end still unwritten, port 7001 could be read as 70.
        const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            // "ws://127.0.0.1:P", "ws://[::1]:P": the port follows the line's last colon.
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':', end) + 1)));
            return port_ != 0;
        }
        if (!running()) return false;
    }
    return false;
}

LocalClientProcess::~LocalClientProcess() {
    // Comes before the close, since stop() still drains the pipe.
    stop();
    if (pipe_ >= 0) ::close(pipe_);
    if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

bool LocalClientProcess::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child to be collected, so stop() can still get its status. With
    // WNOHANG a living child gives success and a si_pid of 0.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Asks with SIGTERM, and after ten seconds forces the end with SIGKILL. Later calls return the
// stored status without sending a signal.
int LocalClientProcess::stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 10s;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        // A full error pipe must not keep it from stopping.
        if (pipe_ >= 0) drainErrorPipe();
        std::this_thread::sleep_for(5ms);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    if (pipe_ >= 0) drainErrorPipe(); // its last lines
    pid_ = -1;
    // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
}

// For a pipe this is what was drained so far, without reading more; a log file is read afresh on
// each call.
std::string LocalClientProcess::log() {
    return pipe_ >= 0 || logPath_.empty() ? piped_ : readBytes(logPath_).value_or("");
}

// Looks at least once, even with a limit of zero. It drains the pipe, so it also makes room for a
// child that was blocked on a full one; connectionId() and closedLine() do the same.
bool LocalClientProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pipe_ >= 0) drainErrorPipe();
        if (log().find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string LocalClientProcess::drainErrorPipe() {
    std::string drained;
    if (pipe_ < 0) return drained;
    for (;;) {
        pollfd watched{pipe_, POLLIN, 0};
        // A zero timeout keeps the read from blocking: the loop ends when nothing is waiting or
        // just the hang-up is left.
        if (::poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) break;
        char chunk[65536];
        const ssize_t count = ::read(pipe_, chunk, sizeof chunk);
        if (count <= 0) break;
        drained.append(chunk, static_cast<std::size_t>(count));
    }
    piped_ += drained;
    return drained;
}

// Counts what is waiting unread without taking it out; 0 also stands for no pipe.
std::size_t LocalClientProcess::errorPipeBytes() const {
    int bytes = 0;
    if (pipe_ < 0 || ::ioctl(pipe_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
}

std::optional<std::uint64_t> LocalClientProcess::connectionId(std::uint16_t localPort,
                                                              std::chrono::milliseconds limit) {
    // "[conn N] open from 127.0.0.1:P", or "[conn N] open on endpoint K from 127.0.0.1:P": the
    // last such line whose number was not given before.
    const std::string suffix = " from 127.0.0.1:" + std::to_string(localPort) + "\n";
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pipe_ >= 0) drainErrorPipe();
        const std::string text = log();
        // Goes from the newest line backwards, since the system may give a local port out again.
        // The test for 0 keeps end - 1 from wrapping around.
        for (std::size_t end = text.rfind(suffix); end != std::string::npos;
             end = end == 0 ? std::string::npos : text.rfind(suffix, end - 1)) {
            const std::size_t start = text.rfind("[conn ", end);
            if (start == std::string::npos) continue;
            // The number starts after the six characters of "[conn ", and stoull stops at the
            // bracket: "12] open" gives 12.
            const std::uint64_t id = std::stoull(text.substr(start + 6, end - start - 6));
            if (given_.insert(id).second) return id;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string LocalClientProcess::closedLine(std::uint64_t id, std::chrono::milliseconds limit) {
    // The bracket in the prefix keeps connection 1 from matching the line of connection 12.
    const std::string prefix = "[conn " + std::to_string(id) + "] closed";
    if (!waitForLog(prefix, limit)) return {};
    const std::string text = log();
    const std::size_t start = text.find(prefix);
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

long LocalClientProcess::statusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
        // For a line "VmRSS:   1234 kB", stol skips the blanks and stops before the unit, giving
        // 1234. A missing field or a process that is gone gives -1.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Needs a child that stop() has not collected yet. User and system ticks are added and divided by
// the ticks per second: 150 and 50 at 100 a second make 2 seconds.
std::chrono::duration<double> LocalClientProcess::cpuTime() const {
    const std::string stat = readBytes("/proc/" + std::to_string(pid_) + "/stat").value_or("");
    // The fields after the command name, which is in parentheses and may hold spaces:
    // state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::stod(field);
    }
    return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::size_t LocalClientProcess::openDescriptors() const {
    std::size_t count = 0;
    std::error_code ec;
    // The error code form does not throw when the process is gone; the count is then 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// The link's text, such as "/dev/null" for a redirected stream.
std::string LocalClientProcess::descriptorTarget(int fd) const {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec);
    return ec ? "(closed)" : target.string();
}

std::vector<std::string> linesContaining(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

} // namespace testing_support
