/*
 * Runs child programs with their output collected, hands out temporary directories, and gives the
 * process or a thread namespaces of its own. runProcess builds arguments, environment and
 * directory text before the fork, so the child need not allocate; the parent then polls the pipes
 * until both end or time runs out, and reaps the child. enterPrivateNetwork comes first among the
 * namespace functions, because the user namespace it may create carries the rights the others
 * need. Those functions report failure as text, while runProcess and TemporaryDirectory throw.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

// Entries are keyed by the text before '=', so an override replaces the inherited entry: PATH=/bin
// inherited and PATH=/x given leave only PATH=/x. Of two overrides with one name the later wins,
// and the result comes out in name order.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        variables[text.substr(0, text.find('='))] = text;
    }
    for (const std::string& text : overrides)
        variables[text.substr(0, text.find('='))] = text;
    std::vector<std::string> merged;
    for (auto& [name, text] : variables)
        merged.push_back(text);
    return merged;
}

} // namespace

// Throws only for what fails in the parent. A failure in the child before the program runs shows
// as its exit status: 125 for the memory limit, 126 for the directory, 127 for the exec.
ProcessResult runProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const ProcessOptions& options) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the program; the copies dup2 makes on
    // descriptors 1 and 2 lack that flag and survive the exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into argvStrings, which must neither change nor go away before the exec.
    for (std::string& s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = mergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string directory = options.workingDirectory.string();
    // Closed before the child starts, so that its very first write finds the reader gone.
    const bool outCollected = !options.stdoutReaderGone && options.stdoutFile.empty();
    if (!outCollected) ::close(outPipe[0]);
    int outFile = -1;
    if (!options.stdoutFile.empty()) {
        // Without O_CREAT the file must exist already.
        outFile = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (outFile < 0) throw std::runtime_error("cannot open " + options.stdoutFile.string());
    }

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(outFile >= 0 ? outFile : outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        // After the dup2 calls, which would otherwise open these descriptors again.
        for (const int fd : options.closedDescriptors)
            ::close(fd);
        ::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        // Set in the child, so the parent keeps its own limit; the exec carries it over to the
        // program.
        if (options.addressSpaceLimit != 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
        }
        // The directory changes before the exec, so a relative program path is looked up from
        // workingDirectory. PATH is not searched.
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (outFile >= 0) ::close(outFile);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    // poll skips a negative descriptor, so an uncollected output, or one already at its end, needs
    // no case of its own.
    pollfd fds[2] = {{outCollected ? outPipe[0] : -1, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = outCollected ? 2 : 1;
    // A pipe ends only when no write end is left open, which is why the parent closed its own
    // copies above.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as none. What was collected so far stays in
        // the result.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up also sets revents; reading goes on until it returns 0, so output written just
        // before the exit is not lost. After a poll timeout both are 0 and the loop returns to the
        // deadline check.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t count = ::read(fds[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one of the two applies: a child ended by a signal leaves exitStatus at -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "binarysend-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // A test may have taken its own rights to the directory away, which would keep remove_all from
    // emptying it. Errors are dropped because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// `what` and the text of the current errno value.
std::string systemText(const char* what) {
    // Saved first, since building the string may change errno.
    const int error = errno;
    return std::string(what) + ": " + std::strerror(error);
}

bool writeTextFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // The flush brings out a refused write, which buffering would hide until the file closes. A
    // file that did not open gives false too.
    return static_cast<bool>(file.flush());
}

// The empty text, or why the loopback interface could not be brought up.
std::string bringLoopbackUp() {
    // The socket carries no traffic; the interface ioctls merely need one to work on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemText("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = systemText("reading the flags of lo");
    } else {
        // The flags just read are kept and the two added to them, as SIOCSIFFLAGS sets the whole
        // word.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = systemText("bringing lo up");
    }
    ::close(fd);
    return failure;
}

} // namespace

std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Unprivileged: a user namespace of our own grants the right to make a network one.
        const std::string privileged = systemText("unshare(CLONE_NEWNET)");
        // Read before the unshare: in a new user namespace without a mapping, the process no
        // longer sees its real ids.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return privileged + "; " + systemText("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        }
        // The kernel lets an unprivileged process write gid_map only once setgroups is denied.
        writeTextFile("/proc/self/setgroups", "deny");
        // Each id maps to itself, so user 1000 writes "1000 1000 1" and keeps its number inside.
        if (!writeTextFile("/proc/self/uid_map",
                           std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !writeTextFile("/proc/self/gid_map",
                           std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
            return "cannot map the user and group in a user namespace of our own";
        }
    }
    return bringLoopbackUp();
}

std::string enterPrivateResolver(const std::string& hosts, const std::string& resolvConf,
                                 const std::string& nsswitch) {
    if (::unshare(CLONE_NEWNS) != 0) return systemText("unshare(CLONE_NEWNS)");
    // Where the host's mounts are shared, the bind mounts below would otherwise spread back to it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return systemText("making the mounts private");
    }
    char directory[] = "/tmp/private-resolver-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return systemText("mkdtemp");
    std::string failure;
    const std::pair<const char*, const std::string*> files[] = {{"/etc/hosts", &hosts},
                                                                {"/etc/resolv.conf", &resolvConf},
                                                                {"/etc/nsswitch.conf", &nsswitch}};
    std::vector<std::string> written;
    for (const auto& [target, text] : files) {
        // The last part of the target names the copy: /etc/hosts becomes hosts in the new
        // directory.
        const std::string source = std::string(directory) + "/" + (std::strrchr(target, '/') + 1);
        if (!writeTextFile(source.c_str(), *text)) {
            failure = "cannot write " + source;
            break;
        }
        written.push_back(source);
        // A bind mount needs an existing target, so a host lacking one of these files ends here
        // with a failure. Mounts made before it stay.
        if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
            failure =
                systemText((std::string("bind-mounting ") + source + " on " + target).c_str());
            break;
        }
    }
    // The mounts hold the files; the directory has done its work.
    for (const std::string& source : written)
        ::unlink(source.c_str());
    ::rmdir(directory);
    return failure;
}

std::string enterThreadNetwork() {
    // For the network this moves the calling thread alone. There is no way round through a user
    // namespace here, as the kernel refuses one to a process with several threads.
    if (::unshare(CLONE_NEWNET) != 0) return systemText("unshare(CLONE_NEWNET) in a thread");
    return bringLoopbackUp();
}

} // namespace testing_support
