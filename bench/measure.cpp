// Runs one command and records what it cost: wall time, user and system CPU time and peak
// resident memory, taken from wait4() with microsecond resolution (a 1 KiB round trip takes
// a few milliseconds, below what /usr/bin/time prints).
//
// Usage: bench_measure [--timeout SECONDS] OUTPUT -- COMMAND [ARGUMENT...]
//
// OUTPUT gets one tab-separated line: wall_s user_s sys_s maxrss_kib status, where status is
// the exit code, "signal N" or "timeout". SIGTERM, SIGINT and SIGHUP are passed on to the
// command, so a server started under this program is stopped as if it ran alone. The command
// inherits standard input, output and error. Exits with the command's exit code (128 + N for
// signal N).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

volatile std::sig_atomic_t childPid = 0;
volatile std::sig_atomic_t pendingSignal = 0;
volatile std::sig_atomic_t timedOut = 0;

void forwardSignal(int signalNumber) {
    if (signalNumber == SIGALRM) {
        timedOut = 1;
        if (childPid > 0) ::kill(static_cast<pid_t>(childPid), SIGKILL);
        return;
    }
    pendingSignal = signalNumber;
    if (childPid > 0) ::kill(static_cast<pid_t>(childPid), signalNumber);
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_measure [--timeout SECONDS] OUTPUT -- COMMAND [ARGUMENT...]\n",
               stderr);
    std::exit(2);
}

double seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

double now() {
    timespec value{};
    ::clock_gettime(CLOCK_MONOTONIC, &value);
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    int index = 1;
    unsigned timeoutSeconds = 0;
    if (index + 1 < argc && std::strcmp(argv[index], "--timeout") == 0) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[index + 1], &end, 10);
        if (end == argv[index + 1] || *end != '\0' || value > 86400) usage();
        timeoutSeconds = static_cast<unsigned>(value);
        index += 2;
    }
    if (index + 2 >= argc || std::strcmp(argv[index + 1], "--") != 0) usage();
    const char* outputName = argv[index];
    char** command = argv + index + 2;

    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
        ::sigaction(signalNumber, &action, nullptr);
    }

    const double start = now();
    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ);
    if (spawnError != 0) {
        std::fprintf(stderr, "bench_measure: cannot run %s: %s\n", command[0],
                     std::strerror(spawnError));
        return 127;
    }
    childPid = pid;
    if (pendingSignal != 0) ::kill(pid, pendingSignal);
    if (timeoutSeconds > 0) ::alarm(timeoutSeconds);

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "bench_measure: wait4: %s\n", std::strerror(errno));
            return 126;
        }
    }
    const double wall = now() - start;
    childPid = 0;
    ::alarm(0);

    std::string result;
    int exitCode = 0;
    if (timedOut != 0) {
        result = "timeout";
        exitCode = 124;
        std::fprintf(stderr, "bench_measure: %s timed out after %u s\n", command[0],
                     timeoutSeconds);
    } else if (WIFSIGNALED(status)) {
        result = "signal " + std::to_string(WTERMSIG(status));
        exitCode = 128 + WTERMSIG(status);
    } else {
        exitCode = WEXITSTATUS(status);
        result = std::to_string(exitCode);
    }

    std::FILE* output = std::fopen(outputName, "w");
    if (output == nullptr) {
        std::fprintf(stderr, "bench_measure: open %s: %s\n", outputName, std::strerror(errno));
        return 126;
    }
    std::fprintf(output, "%.6f\t%.6f\t%.6f\t%ld\t%s\n", wall, seconds(usage.ru_utime),
                 seconds(usage.ru_stime), usage.ru_maxrss, result.c_str());
    if (std::fclose(output) != 0) {
        std::fprintf(stderr, "bench_measure: write %s: %s\n", outputName, std::strerror(errno));
        return 126;
    }
    return exitCode;
}
