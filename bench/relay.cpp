// The relay benchmark: localclient with two endpoints, driven over loopback by the project's
// own WebSocket client. It reports, for P pairs of connections (A on endpoint 1 sends 1 KiB
// messages to endpoint 2, where B reads; every B on endpoint 2 receives every message), the
// messages delivered per second and localclient's CPU time per delivered message, beside the
// same for self-sends of the same size through the same server; and, at a fixed offered rate
// with a fixed latency, the delay added on top of it at p50 and p99. With --histogram it
// writes every measured delay of a run with the given --latency instead. The relay of P pairs
// is measured once more with --events to a file, for the cost of the events. With --kits it
// runs instead the test kits' configuration (--events to a file and --control 0) against the
// bare relay: 1 KiB over 1 pair and over 16 disjoint pairs, and the relay of P pairs, medians
// of R rounds taken in turns.
//
// With --against OTHER (another relay speaking the same protocol and started the same way: an
// anchor from bench/anchors, or another build) it runs instead the cases of the comparison in
// turns with it (1 KiB over 1 pair and over 16 disjoint pairs, 64 KiB over 1 pair, a reply
// ping-pong) and prints both figures and their ratios, medians of R rounds.
//
// Usage: bench_relay LOCALCLIENT [--pairs P] [--messages N] [--rate R] [--seconds S]
//                    [--histogram DIST FILE] [--against OTHER [--runs R]] [--kits [--runs R]]
#include "binary/protocol.hpp"
#include "platform/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t messageSize = 1024;
constexpr std::size_t window = 64; // messages a sender may be ahead of its slowest reader

struct Server {
    pid_t pid = -1;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> addresses;
};

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Server start(const std::string& program, std::vector<std::string> extra,
             std::size_t endpoints = 2) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{program, "--endpoints", std::to_string(endpoints), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Server server;
    server.pid = ::fork();
    if (server.pid == 0) {
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::close(pipeEnds[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::regex const line(
        R"(listening on ws://127\.0\.0\.1:(\d+) \(endpoint \d+, address ([0-9a-f]+)\))");
    std::string log;
    char chunk[4096];
    while (server.ports.size() < endpoints) {
        ssize_t const n = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("localclient did not start: " + log);
        log.append(chunk, static_cast<std::size_t>(n));
        server.ports.clear();
        server.addresses.clear();
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            server.ports.push_back(static_cast<std::uint16_t>(std::stoul((*it)[1])));
            server.addresses.push_back(fromHex((*it)[2]));
        }
    }
    // The rest of its log is read and dropped, so that it never blocks on it.
    std::thread([fd = pipeEnds[0]] {
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return server;
}

void stop(Server& server) {
    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
}

// User plus system CPU time of a process, in microseconds.
double cpuMicros(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A message of messageSize bytes carrying its send time.
std::string stamped() {
    std::string message(messageSize, 'm');
    std::int64_t const t = nowNs();
    std::memcpy(message.data(), &t, sizeof t);
    return message;
}

std::int64_t stampOf(std::string_view message) {
    std::int64_t t = 0;
    std::memcpy(&t, message.data(), sizeof t);
    return t;
}

struct Throughput {
    double perSecond = 0;
    double cpuPerMessage = 0;
    double p50 = 0; // round-trip times in ms, where a case measures them
    double p99 = 0;
    double copies = 0; // messages delivered
};

// P pairs: each A sends `count` messages to endpoint 2; each B receives P * count.
Throughput relay(const std::string& program, std::size_t pairs, std::size_t count,
                 std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--max-connections", "1000"});
    Server server = start(program, extra);
    std::vector<platform::WebSocket> senders, readers;
    for (std::size_t i = 0; i < pairs; ++i) {
        readers.push_back(platform::openWebSocket("127.0.0.1", server.ports[1]));
        senders.push_back(platform::openWebSocket("127.0.0.1", server.ports[0]));
    }
    std::atomic<std::size_t> slowest{0};
    std::vector<std::atomic<std::size_t>> received(pairs);
    auto const total = pairs * count;
    double const cpuBefore = cpuMicros(server.pid);
    auto const started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pairs; ++i) {
        threads.emplace_back([&, i] {
            for (std::size_t n = 0; n < total; ++n) {
                platform::receiveMessage(readers[i]);
                received[i] = n + 1;
                std::size_t least = total;
                for (auto const& r : received)
                    least = std::min<std::size_t>(least, r);
                slowest = least;
            }
        });
        threads.emplace_back([&, i] {
            std::string const request = protocol::makeSendRequest(
                server.addresses[1], std::string(messageSize, 'x'), false);
            for (std::size_t n = 0; n < count; ++n) {
                while (n * pairs >= slowest + window * pairs)
                    std::this_thread::yield();
                platform::sendBinary(senders[i], request);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double const cpu = cpuMicros(server.pid) - cpuBefore;
    stop(server);
    double const delivered = static_cast<double>(pairs * total);
    return {delivered / seconds, cpu / delivered, 0, 0, delivered};
}

// P connections on endpoint 1, each sending `count` messages to its own address, `window` at
// a time ahead of their answers.
Throughput selfSends(const std::string& program, std::size_t connections, std::size_t count) {
    Server server = start(program, {});
    std::vector<platform::WebSocket> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(platform::openWebSocket("127.0.0.1", server.ports[0]));
    double const cpuBefore = cpuMicros(server.pid);
    auto const started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < connections; ++i) {
        auto answered = std::make_shared<std::atomic<std::size_t>>(0);
        threads.emplace_back([&, i, answered] {
            for (std::size_t n = 0; n < count; ++n) {
                platform::receiveMessage(clients[i]);
                *answered = n + 1;
            }
        });
        threads.emplace_back([&, i, answered] {
            std::string const request = protocol::makeSendRequest(
                server.addresses[0], std::string(messageSize, 'x'), false);
            for (std::size_t n = 0; n < count; ++n) {
                while (n >= *answered + window)
                    std::this_thread::yield();
                platform::sendBinary(clients[i], request);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double const cpu = cpuMicros(server.pid) - cpuBefore;
    stop(server);
    double const delivered = static_cast<double>(connections * count);
    return {delivered / seconds, cpu / delivered};
}

// One A sends at `rate` messages a second for `seconds` to endpoint 2, where one B reads; the
// delays from send to arrival, in milliseconds.
std::vector<double> delays(const std::string& program, const std::string& latency, double rate,
                           double seconds) {
    Server server = start(program, {"--latency", latency, "--seed", "1"});
    auto reader = platform::openWebSocket("127.0.0.1", server.ports[1]);
    auto sender = platform::openWebSocket("127.0.0.1", server.ports[0]);
    auto const count = static_cast<std::size_t>(rate * seconds);
    std::vector<double> out;
    out.reserve(count);
    std::thread receiving([&] {
        for (std::size_t n = 0; n < count; ++n) {
            auto const response = platform::receiveMessage(reader);
            auto const t = nowNs();
            auto const message = protocol::parseReceived(response.view()).message;
            out.push_back(static_cast<double>(t - stampOf(message)) / 1e6);
        }
    });
    auto const interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    auto next = Clock::now();
    for (std::size_t n = 0; n < count; ++n) {
        std::this_thread::sleep_until(next);
        next += interval;
        platform::sendBinary(sender,
                             protocol::makeSendRequest(server.addresses[1], stamped(), false));
    }
    receiving.join();
    stop(server);
    return out;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto const at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
    return values[at];
}

// P disjoint pairs on 2P endpoints: A on endpoint 2i + 1 sends `count` messages of `size`
// bytes to endpoint 2i + 2, where B alone reads them, at most `window` ahead of B.
Throughput disjointPairs(const std::string& program, std::size_t pairs, std::size_t count,
                         std::size_t size, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--max-connections", "1000"});
    Server server = start(program, extra, 2 * pairs);
    std::vector<platform::WebSocket> senders, readers;
    for (std::size_t i = 0; i < pairs; ++i) {
        readers.push_back(platform::openWebSocket("127.0.0.1", server.ports[2 * i + 1]));
        senders.push_back(platform::openWebSocket("127.0.0.1", server.ports[2 * i]));
    }
    std::vector<std::atomic<std::size_t>> received(pairs);
    double const cpuBefore = cpuMicros(server.pid);
    auto const started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pairs; ++i) {
        threads.emplace_back([&, i] {
            platform::Buffer storage;
            for (std::size_t n = 0; n < count; ++n) {
                storage = platform::receiveMessage(readers[i], std::move(storage));
                received[i] = n + 1;
            }
        });
        threads.emplace_back([&, i] {
            std::string const request = protocol::makeSendRequest(server.addresses[2 * i + 1],
                                                                  std::string(size, 'x'), false);
            for (std::size_t n = 0; n < count; ++n) {
                while (n >= received[i] + window)
                    std::this_thread::yield();
                platform::sendBinary(senders[i], request);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double const cpu = cpuMicros(server.pid) - cpuBefore;
    stop(server);
    double const delivered = static_cast<double>(pairs * count);
    return {delivered / seconds, cpu / delivered, 0, 0, delivered};
}

// One pair, one message in flight: A sends 1 KiB with a reply SURB to B's endpoint, B answers
// through the SURB, A waits for the answer before the next.
Throughput pingPong(const std::string& program, std::size_t count) {
    Server server = start(program, {});
    auto a = platform::openWebSocket("127.0.0.1", server.ports[0]);
    auto b = platform::openWebSocket("127.0.0.1", server.ports[1]);
    std::string const payload(messageSize, 'p');
    std::string const request = protocol::makeSendRequest(server.addresses[1], payload, true);
    std::vector<double> rtts;
    rtts.reserve(count);
    double const cpuBefore = cpuMicros(server.pid);
    auto const started = Clock::now();
    std::thread answering([&] {
        for (std::size_t n = 0; n < count; ++n) {
            auto const received = platform::receiveMessage(b);
            auto const parsed = protocol::parseReceived(received.view());
            if (!parsed.replySURB) throw std::runtime_error("no reply SURB");
            platform::sendBinary(b, protocol::makeReplyRequest(payload, *parsed.replySURB));
        }
    });
    for (std::size_t n = 0; n < count; ++n) {
        auto const sent = Clock::now();
        platform::sendBinary(a, request);
        platform::receiveMessage(a);
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    answering.join();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double const cpu = cpuMicros(server.pid) - cpuBefore;
    stop(server);
    double const trips = static_cast<double>(count);
    return {trips / seconds, cpu / trips, percentile(rtts, 50), percentile(rtts, 99)};
}

// CPU microseconds of the calling thread so far.
double threadCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto const us = [](timeval t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// The kernel's own cost on this machine, with no relay at all: a thread writing 1 KiB
// messages over loopback TCP (no-delay) to a thread that reads them with blocking `recv`,
// `batch` messages per `send`; the writer's CPU per message, which includes the TCP
// receive path and the wake-up of the reader, both done by the sending side on loopback.
double kernelFloor(std::size_t count, std::size_t batch) {
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback listener");
    int const writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(writer, reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error("loopback connect");
    int const reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<std::size_t> received{0};
    std::thread reading([&] {
        std::vector<char> buffer(256 * 1024);
        std::size_t bytes = 0;
        while (bytes < count * messageSize) {
            ssize_t const n = ::recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            bytes += static_cast<std::size_t>(n);
            received = bytes / messageSize;
        }
    });
    std::string const chunk(messageSize * batch, 'k');
    double const before = threadCpuMicros();
    for (std::size_t sent = 0; sent < count; sent += batch) {
        while (sent >= received + window)
            std::this_thread::yield();
        for (std::size_t off = 0; off < chunk.size();) {
            ssize_t const n = ::send(writer, chunk.data() + off, chunk.size() - off, 0);
            if (n <= 0) throw std::runtime_error("loopback send");
            off += static_cast<std::size_t>(n);
        }
    }
    double const cpu = threadCpuMicros() - before;
    reading.join();
    ::close(writer);
    ::close(reader);
    return cpu / static_cast<double>(count);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The cases run side by side against another relay speaking the same protocol (an anchor, or
// another build): `runs` rounds, the two taken in turn within each, medians of each figure.
void compare(const std::string& program, const std::string& other, std::size_t runs,
             std::size_t messages, std::string const& only) {
    struct Case {
        std::string name;
        std::function<Throughput(const std::string&)> run;
    };
    std::vector<Case> const cases{
        {"1 KiB, 1 pair",
         [&](auto const& p) { return disjointPairs(p, 1, messages, messageSize); }},
        {"1 KiB, 16 disjoint pairs",
         [&](auto const& p) { return disjointPairs(p, 16, messages / 16, messageSize); }},
        {"64 KiB, 1 pair",
         [&](auto const& p) { return disjointPairs(p, 1, messages / 8, 64 * 1024); }},
        {"reply ping-pong, 1 pair (per round trip)",
         [&](auto const& p) { return pingPong(p, messages / 4); }},
    };
    std::printf("case\tlocalclient msg/s\tother msg/s\tratio\tlocalclient CPU us/copy\tother CPU "
                "us/copy\tratio\tlocalclient msg per CPU s / other's\n");
    for (auto const& c : cases) {
        if (c.name.find(only) == std::string::npos) continue;
        std::vector<double> rate[2], cpu[2], p50[2], p99[2];
        for (std::size_t round = 0; round < runs; ++round) {
            for (int side = 0; side < 2; ++side) {
                // Alternate which goes first, so that neither always meets the same moment.
                int const which = (round % 2 == 0) ? side : 1 - side;
                auto const t = c.run(which == 0 ? program : other);
                rate[which].push_back(t.perSecond);
                cpu[which].push_back(t.cpuPerMessage);
                p50[which].push_back(t.p50);
                p99[which].push_back(t.p99);
            }
        }
        double const r0 = median(rate[0]), r1 = median(rate[1]);
        double const c0 = median(cpu[0]), c1 = median(cpu[1]);
        std::printf("%s\t%.0f\t%.0f\t%.2f\t%.1f\t%.1f\t%.2f\t%.2f\n", c.name.c_str(), r0, r1,
                    r0 / r1, c0, c1, c0 / c1, c1 / c0);
        if (median(p99[0]) > 0)
            std::printf("  round trip p50 / p99 ms\t%.3f / %.3f\t%.3f / %.3f\n", median(p50[0]),
                        median(p99[0]), median(p50[1]), median(p99[1]));
        std::fflush(stdout);
    }
}

// The test kits' configuration (every event to a file, the control API listening) against the
// bare relay, for the same program: `runs` rounds, the two taken in turn and in alternating
// order, medians of each figure.
void kitsConfiguration(const std::string& program, std::size_t runs, std::size_t messages,
                       std::size_t pairs) {
    auto const eventsFile = std::filesystem::temp_directory_path() /
                            ("bench-relay-events-" + std::to_string(::getpid()) + ".jsonl");
    std::vector<std::string> const kits{"--events", eventsFile.string(), "--control", "0"};
    struct Case {
        std::string name;
        std::function<Throughput(std::vector<std::string>)> run;
    };
    std::vector<Case> const cases{
        {"1 KiB, 1 pair",
         [&](auto extra) { return disjointPairs(program, 1, messages, messageSize, extra); }},
        {"1 KiB, 16 disjoint pairs",
         [&](auto extra) {
             return disjointPairs(program, 16, messages / 16, messageSize, extra);
         }},
        {"1 KiB, " + std::to_string(pairs) + " pairs, every reader gets every message",
         [&](auto extra) { return relay(program, pairs, messages / pairs, extra); }},
    };
    std::printf("case\tbare msg/s\tkits msg/s\tbare CPU us/copy\tkits CPU us/copy\tkits / "
                "bare CPU\tevent bytes per copy\n");
    for (auto const& c : cases) {
        std::vector<double> rate[2], cpu[2];
        double eventBytes = 0;
        for (std::size_t round = 0; round < runs; ++round) {
            for (int side = 0; side < 2; ++side) {
                int const which = (round % 2 == 0) ? side : 1 - side;
                auto const t = c.run(which == 0 ? std::vector<std::string>{} : kits);
                rate[which].push_back(t.perSecond);
                cpu[which].push_back(t.cpuPerMessage);
                if (which == 1)
                    eventBytes =
                        static_cast<double>(std::filesystem::file_size(eventsFile)) / t.copies;
            }
        }
        std::printf("%s\t%.0f\t%.0f\t%.2f\t%.2f\t%.2f\t%.0f\n", c.name.c_str(), median(rate[0]),
                    median(rate[1]), median(cpu[0]), median(cpu[1]),
                    median(cpu[1]) / median(cpu[0]), eventBytes);
        std::fflush(stdout);
    }
    std::filesystem::remove(eventsFile);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: bench_relay LOCALCLIENT [--pairs P] [--messages N] [--rate R] "
                     "[--seconds S] [--histogram DIST FILE] [--against OTHER [--runs R]]\n");
        return 2;
    }
    std::string const program = argv[1];
    std::size_t pairs = 4;
    std::size_t messages = 50000;
    double rate = 10000;
    double seconds = 3;
    std::string histogramLatency, histogramFile, against;
    std::size_t runs = 5;
    std::string only; // --only TEXT: the cases whose name holds it
    bool floor = false;
    bool kits = false;
    for (int i = 2; i < argc; ++i) {
        std::string const arg = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--pairs")
            pairs = std::stoul(value());
        else if (arg == "--messages")
            messages = std::stoul(value());
        else if (arg == "--rate")
            rate = std::stod(value());
        else if (arg == "--seconds")
            seconds = std::stod(value());
        else if (arg == "--against")
            against = value();
        else if (arg == "--floor")
            floor = true;
        else if (arg == "--kits")
            kits = true;
        else if (arg == "--only")
            only = value();
        else if (arg == "--runs")
            runs = std::stoul(value());
        else if (arg == "--histogram") {
            histogramLatency = value();
            histogramFile = value();
        }
    }
    try {
        if (floor) {
            std::printf("loopback 1 KiB\tmessages per send\tsender CPU us per message\n");
            for (std::size_t batch :
                 {std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{64}}) {
                std::vector<double> runs;
                for (int i = 0; i < 5; ++i)
                    runs.push_back(kernelFloor(messages - messages % batch, batch));
                std::printf("floor\t%zu\t%.2f\n", batch, median(runs));
            }
            return 0;
        }
        if (kits) {
            kitsConfiguration(program, runs, messages, pairs);
            return 0;
        }
        if (!against.empty()) {
            compare(program, against, runs, messages, only);
            return 0;
        }
        if (!histogramLatency.empty()) {
            std::ofstream out(histogramFile);
            for (double d : delays(program, histogramLatency, rate, seconds))
                out << d << '\n';
            return 0;
        }
        std::printf("case\tconnections\tmessages_per_s\tcpu_us_per_message\n");
        for (std::size_t p : {std::size_t{1}, pairs}) {
            auto const self = selfSends(program, p, messages);
            auto const cross = relay(program, p, messages / p);
            std::printf("self-send\t%zu\t%.0f\t%.2f\n", p, self.perSecond, self.cpuPerMessage);
            std::printf("cross-endpoint\t%zu pairs\t%.0f\t%.2f\n", p, cross.perSecond,
                        cross.cpuPerMessage);
            std::printf("ratio\t%zu\t\t%.2f\n", p, cross.cpuPerMessage / self.cpuPerMessage);
        }
        // The same relay in the test kits' configuration (every event written to a file, the
        // control API listening), against it without: five
        // rounds taken in turn, each figure the median of its five, so that a busy moment of
        // the machine does not decide the ratio.
        auto const eventsFile = std::filesystem::temp_directory_path() /
                                ("bench-relay-events-" + std::to_string(::getpid()) + ".jsonl");
        std::vector<Throughput> plain, evented;
        std::uintmax_t eventBytes = 0;
        for (int round = 0; round < 5; ++round) {
            plain.push_back(relay(program, pairs, messages / pairs));
            evented.push_back(relay(program, pairs, messages / pairs,
                                    {"--events", eventsFile.string(), "--control", "0"}));
            eventBytes = std::filesystem::file_size(eventsFile);
        }
        std::filesystem::remove(eventsFile);
        auto const median = [](std::vector<Throughput> runs) {
            std::sort(runs.begin(), runs.end(), [](auto const& a, auto const& b) {
                return a.cpuPerMessage < b.cpuPerMessage;
            });
            return runs[runs.size() / 2];
        };
        auto const without = median(plain);
        auto const with = median(evented);
        std::printf("cross-endpoint\t%zu pairs\t%.0f\t%.2f\t(median of 5)\n", pairs,
                    without.perSecond, without.cpuPerMessage);
        std::printf("with --events and --control 0\t%zu pairs\t%.0f\t%.2f\t(median of 5; %ju bytes "
                    "of events)\n",
                    pairs, with.perSecond, with.cpuPerMessage, eventBytes);
        std::printf("events ratio\t%zu\t\t%.2f\n", pairs,
                    with.cpuPerMessage / without.cpuPerMessage);
        auto const measured = delays(program, "fixed:100", rate, seconds);
        std::vector<double> added;
        for (double d : measured)
            added.push_back(d - 100);
        std::printf("added delay at %.0f messages/s over fixed:100\tp50 %.3f ms\tp99 %.3f ms\tmax "
                    "%.3f ms\n",
                    rate, percentile(added, 50), percentile(added, 99),
                    *std::max_element(added.begin(), added.end()));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
