// localclient: a loopback stand-in for the mix-network client that binarysend talks to.
#include "localclient/codec.hpp"
#include "localclient/control_server.hpp"
#include "localclient/events.hpp"
#include "localclient/lifelines.hpp"
#include "localclient/log_writer.hpp"
#include "localclient/options.hpp"
#include "localclient/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A standard stream that was closed at start gets /dev/null, so that no socket takes its
// number and has log lines written into it.
void occupyClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int const opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// Writes all of `text` to standard output and gives the exit status: 0, or 1 with one line on
// standard error when the write fails, as GNU tools do ("localclient: write error: No space
// left on device" with standard output on /dev/full).
int printOrFail(std::string_view text) {
    while (!text.empty()) {
        ssize_t const written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            std::cerr << "localclient: write error: " << std::strerror(written < 0 ? errno : EIO)
                      << '\n';
            return 1;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// The warning for a listening address that is not a loopback one ("0.0.0.0", "[::]"), or the
// empty text; with --control, the control API listens there too and is named.
std::string exposureWarning(boost::asio::ip::address const& address, bool control) {
    auto const text = address.to_string();
    if (localclient::isLoopbackAddress(text)) return {};
    return "localclient: warning: listening on " + (address.is_v6() ? "[" + text + "]" : text) +
           (control ? ": other machines can reach it and its control API (--control), and "
                      "neither has access control\n"
                    : ": other machines can reach it, and it has no access control\n");
}

// The events file, closed after the events are written.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

int main(int argc, char** argv) {
    // The process that started this one, for --exit-with-parent: asked first, so that a parent
    // that ends during the start is noticed as ended.
    pid_t const parent = ::getppid();
    occupyClosedStandardStreams();
    // A log reader that goes away costs log lines, never the server.
    std::signal(SIGPIPE, SIG_IGN);
    localclient::raiseDescriptorLimit();

    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = localclient::parseArguments(args);
    if (std::holds_alternative<localclient::ShowHelp>(parsed))
        return printOrFail(localclient::usageText);
    if (std::holds_alternative<localclient::ShowVersion>(parsed))
        return printOrFail("localclient " BINARYSEND_VERSION "\n");
    if (auto* error = std::get_if<localclient::UsageError>(&parsed)) {
        std::cerr << "localclient: " << error->text << '\n' << localclient::usageText;
        return 2;
    }
    auto const& options = std::get<localclient::Options>(parsed);

    localclient::LogWriter writer(STDERR_FILENO);
    localclient::LogStream log(writer);
    // The start-up lines are never dropped: they wait for room, however many endpoints.
    writer.holdOn(true);
    Descriptor eventsFile; // closed after the events' writer is done with it
    // With the control API, the events are kept for its stream of them (GET /events), in at
    // most an eighth of the memory budget; the journal outlives the events' writer, which
    // feeds it to the end.
    std::optional<localclient::EventJournal> journal;
    if (options.controlPort)
        journal.emplace(static_cast<std::size_t>(std::min<std::uint64_t>(
            localclient::defaultJournalBytes, options.maxMemory / 8)));
    std::optional<localclient::Events> events;
    if (options.eventsPath || journal) {
        int fd = options.eventsPath ? STDOUT_FILENO : -1;
        if (options.eventsPath && *options.eventsPath != "-") {
            fd =
                ::open(options.eventsPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                log << "localclient: cannot open --events " << *options.eventsPath << ": "
                    << std::strerror(errno) << '\n'
                    << std::flush;
                return 1;
            }
            eventsFile.fd = fd;
        }
        events.emplace(fd, static_cast<std::size_t>(options.eventsQueue), writer);
        if (journal) events->journal(&*journal);
    }
    try {
        boost::asio::io_context ioc{1};
        localclient::Server server(ioc, options, log, events ? &*events : nullptr);
        std::shared_ptr<localclient::ControlServer> control;
        if (options.controlPort)
            control = std::make_shared<localclient::ControlServer>(
                ioc, options.host, *options.controlPort,
                localclient::ControlLimits{options.handshakeTimeout, options.readTimeout,
                                           options.minRate},
                server.steering(), *journal);
        // Every way to stop: a line that says why, then the same stop.
        bool stopping = false;
        auto const stop = [&](std::string const& why) {
            if (std::exchange(stopping, true)) return;
            log << "localclient: " << why << '\n' << std::flush;
            if (control) control->stop();
            server.stop();
            ioc.stop();
        };
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](boost::system::error_code ec, int signal) {
            if (ec) return;
            stop("stopping on signal " + std::to_string(signal));
        });
        for (std::size_t k = 0; k < server.endpointCount(); ++k) {
            log << "localclient: listening on " << localclient::websocketUrl(server.endpoint(k));
            if (server.endpointCount() > 1)
                log << " (endpoint " << k + 1 << ", address "
                    << localclient::formatHexAddress(server.address(k)) << ")";
            log << '\n' << std::flush;
        }
        log << exposureWarning(server.endpoint().address(), control != nullptr) << std::flush;
        if (auto const model = server.modelLine()) log << *model << '\n' << std::flush;
        if (control)
            log << "localclient: control on " << control->url() << ", the run's page on "
                << control->url() << "/\n"
                << std::flush;
        if (auto const lowered = localclient::loweredCapLine(localclient::connectionCap(options)))
            log << *lowered << '\n' << std::flush;
        // All of them written before the first connection is accepted, ready last.
        if (events) {
            server.startupEvents(*events, control ? std::optional(control->url()) : std::nullopt);
            events->flush();
        }
        writer.flush();
        writer.holdOn(false);
        // Watched from here on: what ended before is noticed at once.
        std::optional<localclient::ParentWatch> parentWatch;
        if (options.exitWithParent)
            parentWatch.emplace(ioc, parent, [&] {
                stop("the process that started it ended (--exit-with-parent); stopping");
            });
        std::optional<localclient::ReaderWatch> readerWatch;
        if (options.eventsPath == "-")
            readerWatch.emplace(ioc, STDOUT_FILENO, [&] {
                stop("standard output (--events -) was closed by its reader; stopping");
            });
        if (control) control->start();
        // A failure that escapes a connection's handlers costs that connection (its handlers
        // are gone with the exception), never the server.
        for (;;) {
            try {
                ioc.run();
                break;
            } catch (std::exception const& e) {
                log << "localclient: a connection failed: " << e.what() << '\n' << std::flush;
            }
        }
        // The events written from here on wake no stream: the event loop they would be woken
        // on goes now.
        if (journal) journal->close();
        return 0;
    } catch (std::exception const& e) {
        log << "localclient: " << e.what() << '\n' << std::flush;
        return 1;
    }
}
