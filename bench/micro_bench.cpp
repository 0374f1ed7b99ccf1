// Micro-benchmarks of the per-byte and per-frame work of a round trip:
//   - masking, in bytes per second, for a control-frame payload (125), one client frame's
//     payload (4096) and a large block (1 MiB), at an aligned and at a misaligned address
//     (a payload placed right after its header in a scratch buffer is not word-aligned);
//   - frame header encoding and decoding for each length form (7-bit, 16-bit, 64-bit);
//   - protocol::parseReceived on 1 KiB, 1 MiB and 64 MiB messages: it returns views, so its
//     time must stay flat (the O(1) fit at the end of its group shows it);
//   - the lookups of what the peers of 1,000 loopback connections have read, as the write
//     sampler makes them (one netlink socket kept, 64 lookups a send) and as each sample used
//     to (a socket of its own): the CPU that watching 1,000 slow readers costs per sample;
//   - handing over one held delivery by its id, with 1,000 and 100,000 held.
#include "binary/protocol.hpp"
#include "localclient/clock.hpp"
#include "localclient/peer_queue.hpp"
#include "localclient/scheduler.hpp"
#include "localclient/surb_registry.hpp"
#include "platform/frame.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include <cstdint>
#include <string>
#include <vector>

// A lookup as each sample used to make it (peer_lookup_each.cpp).
std::optional<std::uint64_t> lookUpWithASocketOfItsOwn(localclient::ConnectionEnds const& ends);

namespace {

constexpr platform::MaskingKey key{0x37, 0xfa, 0x21, 0x3d};

void maskBenchmark(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const auto offset = static_cast<std::size_t>(state.range(1));
    std::vector<std::uint8_t> storage(length + offset + 64, 0x5a);
    std::span<std::uint8_t> data(storage.data() + offset, length);
    for (auto _ : state) {
        platform::maskBytes(data, key);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(length));
}
BENCHMARK(maskBenchmark)
    ->Name("Mask")
    ->ArgNames({"length", "offset"})
    ->ArgsProduct({{125, 4096, 1 << 20}, {0, 6}});

void encodeHeaderBenchmark(benchmark::State& state) {
    platform::FrameHeader header;
    header.fin = true;
    header.opcode = platform::opBinary;
    header.masked = true;
    header.length = static_cast<std::uint64_t>(state.range(0));
    header.key = key;
    std::array<std::uint8_t, platform::maxFrameHeaderSize> out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(header);
        std::size_t size = platform::encodeFrameHeader(header, out);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(encodeHeaderBenchmark)
    ->Name("EncodeFrameHeader")
    ->ArgName("length")
    ->Arg(125)
    ->Arg(4096)
    ->Arg(1 << 20);

void decodeHeaderBenchmark(benchmark::State& state) {
    platform::FrameHeader header;
    header.opcode = platform::opBinary;
    header.length = static_cast<std::uint64_t>(state.range(0));
    std::array<std::uint8_t, platform::maxFrameHeaderSize> encoded{};
    const std::size_t size = platform::encodeFrameHeader(header, encoded);
    const std::span<const std::uint8_t> bytes(encoded.data(), size);
    for (auto _ : state) {
        platform::FrameHeader decoded;
        benchmark::DoNotOptimize(bytes.data());
        std::size_t used = platform::decodeFrameHeader(bytes, decoded);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(decoded);
    }
    if (platform::decodeFrameHeader(bytes, header) != size) {
        state.SkipWithError("decodeFrameHeader did not read back the encoded header");
    }
}
BENCHMARK(decodeHeaderBenchmark)
    ->Name("DecodeFrameHeader")
    ->ArgName("length")
    ->Arg(125)
    ->Arg(4096)
    ->Arg(1 << 20);

// A received response with a reply SURB, as the local client sends it back.
std::string receivedResponse(std::size_t messageLength) {
    const std::string surb(386, 's');
    std::string response;
    response.reserve(2 + 2 * protocol::lengthFieldSize + surb.size() + messageLength);
    response.push_back(static_cast<char>(protocol::receivedResponseTag));
    response.push_back('\x01');
    protocol::appendLength(response, surb.size());
    response.append(surb);
    protocol::appendLength(response, messageLength);
    response.append(messageLength, 'm');
    return response;
}

void parseReceivedBenchmark(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::string response = receivedResponse(length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(response.data());
        protocol::Received received = protocol::parseReceived(response);
        benchmark::DoNotOptimize(received);
    }
    const protocol::Received received = protocol::parseReceived(response);
    if (received.message.size() != length || !received.replySURB) {
        state.SkipWithError("parseReceived did not find the message and the SURB");
    }
    state.SetComplexityN(static_cast<std::int64_t>(length));
}
BENCHMARK(parseReceivedBenchmark)
    ->Name("ParseReceived")
    ->ArgName("message")
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Complexity(benchmark::o1);

// A reply through a fresh SURB (issued, then redeemed) when the connection it routes to holds
// `holding` SURBs already: the registry's cost must not grow with it.
void surbReplyBenchmark(benchmark::State& state) {
    const auto holding = static_cast<std::uint64_t>(state.range(0));
    localclient::Budget budget;
    budget.limit = ~std::uint64_t{0};
    localclient::SurbRegistry surbs(budget, holding + 1);
    for (std::uint64_t i = 0; i < holding; ++i)
        surbs.issue(1);
    for (auto _ : state) {
        const std::string surb = surbs.issue(1);
        benchmark::DoNotOptimize(surbs.redeem(surb));
    }
    if (surbs.routingTo(1) != holding) state.SkipWithError("the registry lost SURBs");
    state.SetComplexityN(static_cast<std::int64_t>(holding));
}
BENCHMARK(surbReplyBenchmark)
    ->Name("SurbReply")
    ->ArgName("held")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(1000000)
    ->Complexity(benchmark::o1);

// One held delivery handed over by its id (as POST /deliveries/ID/deliver does) while `held`
// are held, each bound for one of 100 connections; it comes back held at once, so that as many
// stay held. The ids are taken in turn, so the one asked for sits anywhere in the queue.
void deliverHeldBenchmark(benchmark::State& state) {
    const auto held = static_cast<std::uint64_t>(state.range(0));
    localclient::ManualClock clock;
    std::optional<localclient::Delivery> back;
    localclient::DeliveryScheduler scheduler(
        clock, [&](localclient::Delivery&& d) { back = std::move(d); });
    scheduler.setHeld(true);
    const auto idOf = [](std::uint64_t i) {
        return localclient::MessageId{1, i % 100 + 1, i / 100 + 1, false};
    };
    for (std::uint64_t i = 0; i < held; ++i) {
        localclient::Delivery d;
        d.connection = i % 100;
        d.id = idOf(i);
        scheduler.schedule(std::chrono::seconds(1), std::move(d));
    }
    std::uint64_t next = 0;
    for (auto _ : state) {
        if (!scheduler.deliverNow(idOf(next))) state.SkipWithError("a held delivery not found");
        scheduler.schedule(std::chrono::seconds(1), std::move(*back));
        next = (next + 7919) % held; // a prime: every id in turn, in no order of the queue's
    }
    if (scheduler.pending() != held) state.SkipWithError("the scheduler lost deliveries");
    state.SetComplexityN(static_cast<std::int64_t>(held));
}
BENCHMARK(deliverHeldBenchmark)
    ->Name("DeliverHeld")
    ->ArgName("held")
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity(benchmark::o1);

// Loopback connections whose server ends have written to their client ends.
struct Connections {
    explicit Connections(std::size_t count) {
        boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::address_v4::loopback(), 0});
        for (std::size_t i = 0; i < count; ++i) {
            clients.emplace_back(ioc).connect(acceptor.local_endpoint());
            servers.push_back(acceptor.accept());
            boost::asio::write(servers.back(), boost::asio::buffer("x", 1));
            localclient::ConnectionEnds e;
            auto const local = servers.back().local_endpoint();
            auto const peer = servers.back().remote_endpoint();
            auto const l = local.address().to_v4().to_bytes();
            auto const p = peer.address().to_v4().to_bytes();
            std::copy(l.begin(), l.end(), e.local.begin());
            std::copy(p.begin(), p.end(), e.peer.begin());
            e.localPort = local.port();
            e.peerPort = peer.port();
            ends.push_back(e);
        }
    }
    boost::asio::io_context ioc;
    std::vector<boost::asio::ip::tcp::socket> clients;
    std::vector<boost::asio::ip::tcp::socket> servers;
    std::vector<localclient::ConnectionEnds> ends;
};

// One sample of 1,000 slow readers, as the write sampler takes it.
void peerReadsBatchedBenchmark(benchmark::State& state) {
    Connections connections(static_cast<std::size_t>(state.range(0)));
    localclient::PeerReads peers;
    std::vector<localclient::PeerRead> found(connections.ends.size());
    for (auto _ : state) {
        peers.lookUp(connections.ends, found);
        benchmark::DoNotOptimize(found.data());
    }
    for (auto const& f : found)
        if (f.kind != localclient::PeerRead::Kind::read) state.SkipWithError("a peer not found");
}
BENCHMARK(peerReadsBatchedBenchmark)
    ->Name("PeerReads/OneSocketKept")
    ->ArgName("connections")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

// The same sample as each connection used to take it: a socket per lookup.
void peerReadsOneByOneBenchmark(benchmark::State& state) {
    Connections connections(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        for (auto const& e : connections.ends)
            if (!lookUpWithASocketOfItsOwn(e)) state.SkipWithError("a peer not found");
}
BENCHMARK(peerReadsOneByOneBenchmark)
    ->Name("PeerReads/ASocketEach")
    ->ArgName("connections")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
