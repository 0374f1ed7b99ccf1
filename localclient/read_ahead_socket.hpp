// The TCP socket under each WebSocket connection; it sees every byte both ways.
//
// Reads: it reads the socket in large chunks, so that a message arriving in many small frames
// costs one system call per chunk rather than two per frame (the WebSocket layer asks for a
// frame header, then for the rest of the frame), and it hands buffered bytes over at once,
// without a trip through the event loop. Once the opening handshake is done, every byte it
// hands over passes a frame scanner first: the connection learns when a frame or message gets
// under way (and how its bytes keep coming), and a header that breaks a rule (over the message
// limit, an undefined close code) is never handed over: from that byte on reads are held, and
// the connection answers it.
//
// The read-ahead buffer exists only while bytes are flowing: it is released as soon as it is
// empty, and when its reader stops asking (waiting for a write, or for its answer) with bytes
// still unread, those alone are kept, in a block of their own size that counts against the
// memory budget. Idle connections hold none.
//
// Writes: it notes when a write is pending, and tells how many bytes the peer's program has
// read: as the peer's socket tells, when it is one of this host (see peer_queue.hpp), else
// those written less those still in the kernel's send queue (unsent or not yet
// acknowledged). A write call completes when its bytes are in the send queue, which may hold
// megabytes, so completions say little of a slow reader; and what leaves the send queue
// leaves it in the steps in which the reader's TCP window reopens. The connection samples
// this count while a write is pending and so tells a peer that stopped reading, or reads a
// trickle, whoever's write it is (messages, pongs, close frames). It also ends a connection
// after its closing handshake within a time limit. The connection writes its messages' frames
// itself, several in one gather write (asyncWriteFrames); the WebSocket layer's own writes
// (pongs, close frames) wait at a gate while those are under way, and those start only when no
// other write is, so that frames never interleave.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/drain.hpp"
#include "localclient/frame_scanner.hpp"
#include "localclient/pace.hpp"
#include "localclient/peer_queue.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace localclient {

// Reads completed directly, one inside another, on this thread at the moment.
inline int& directCompletionDepth() noexcept {
    thread_local int depth = 0;
    return depth;
}

// How many such completions may nest before the next one goes through the event loop.
inline constexpr int maxDirectDepth = 16;

// The executor of a read handler that the WebSocket layer completes at once when it already
// holds the bytes: where the layer would post the completion of a frame it had buffered (one
// turn of the event loop per message), the handler runs in the same call, within the same
// bound of nesting as the socket's own direct completions; past it, and for dispatch and
// defer, it goes to the stream's executor as before. Work is tracked by the operation's own
// guard on the stream's executor, so this one tracks none.
class AtOnceExecutor {
public:
    using Inner = boost::asio::ip::tcp::socket::executor_type;

    explicit AtOnceExecutor(Inner inner) : inner_(std::move(inner)) {}

    boost::asio::execution_context& context() const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    void on_work_started() const noexcept {}
    void on_work_finished() const noexcept {}

    template <class Function, class Allocator> void post(Function&& f, Allocator const&) const {
        int& depth = directCompletionDepth();
        if (depth >= maxDirectDepth) return boost::asio::post(inner_, plain(std::forward<Function>(f)));
        ++depth;
        Function run(std::forward<Function>(f));
        run();
        --depth;
    }
    template <class Function, class Allocator>
    void dispatch(Function&& f, Allocator const&) const {
        boost::asio::dispatch(inner_, plain(std::forward<Function>(f)));
    }
    template <class Function, class Allocator> void defer(Function&& f, Allocator const&) const {
        boost::asio::defer(inner_, plain(std::forward<Function>(f)));
    }

    friend bool operator==(AtOnceExecutor const& a, AtOnceExecutor const& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(AtOnceExecutor const& a, AtOnceExecutor const& b) noexcept {
        return !(a == b);
    }

private:
    // The function without the executor it is bound to (this one), so that the stream's
    // executor runs it rather than handing it back here.
    template <class Function> static auto plain(Function&& f) {
        return [f = std::decay_t<Function>(std::forward<Function>(f))]() mutable { f(); };
    }

    Inner inner_;
};

class ReadAheadSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    // What the connection is told as it happens. It is called from inside the socket's
    // operations: it may arm timers and post work, nothing more.
    class Watcher {
    public:
        virtual void readStarted() = 0;  // a frame or message is under way: readPace() runs
        virtual void readRefused() = 0;  // frames() broke a rule: reads are held from there
        virtual void writeStarted() = 0; // a write is pending: time to start writePace()
        virtual void writesDone() = 0;   // no write is pending any more
        // The reading side waits for now (for bytes, for a pong or close frame of the
        // library's to be written, for the peer's end): what it queued for writing goes out.
        virtual void readPauses() = 0;
        // The peer shut its sending side (its end of stream) between messages: true to hold
        // the read (until the socket is closed) while what is queued is written; false to
        // hand the end of stream over.
        virtual bool peerFinished() = 0;

    protected:
        ~Watcher() = default;
    };

    // Bytes read from the socket at a time when the reader asks for less.
    static constexpr std::size_t chunkSize = 256 * 1024;

    explicit ReadAheadSocket(socket_type socket)
        : socket_(std::move(socket)), parked_(socket_.get_executor()),
          gate_(socket_.get_executor()) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    socket_type& next_layer() noexcept { return socket_; }
    socket_type const& next_layer() const noexcept { return socket_; }

    // Who is told what happens, the budget that unread bytes kept count against, and the
    // paces that reads under way and pending writes are held to.
    void watch(Watcher* watcher, Budget* budget, Pace readPace, Uptake writePace) noexcept {
        watcher_ = watcher;
        charge_ = Charge(budget);
        readPace_ = readPace;
        writePace_ = writePace;
    }
    // How long the end of a connection may wait for the peer to close its side.
    void setTeardownLimit(Clock::duration limit) noexcept { teardownLimit_ = limit; }

    // From now on every byte handed over passes the frame scanner.
    void scanFrames(std::uint64_t maxMessage) noexcept {
        scanner_ = FrameScanner(maxMessage);
        scanning_ = true;
    }
    FrameScanner const& frames() const noexcept { return scanner_; }
    Pace& readPace() noexcept { return readPace_; }
    Uptake& writePace() noexcept { return writePace_; }
    bool writePending() const noexcept { return writesPending_ > 0; }
    // Bytes the socket has taken to send (a running count).
    std::uint64_t written() const noexcept { return written_; }
    // What the last write that failed met, as the system said it (the WebSocket layer may say
    // only that it stopped).
    error_code writeError() const noexcept { return writeError_; }
    // The ends to look the peer's socket up by (see peer_queue.hpp), while it may be one of
    // this host.
    std::optional<ConnectionEnds> peerEnds() {
        if (peerLocal_ && !ends_) ends_ = connectionEnds();
        if (!ends_) peerLocal_ = false;
        return peerLocal_ ? ends_ : std::nullopt;
    }
    // Bytes the peer has read of all that was written to it (a running count), from what the
    // lookup of its socket found: what its socket tells, when it is one of this host; else
    // (no such socket here, for good) what has left the send queue; nothing when the lookup
    // failed this time (it is asked again at the next sample).
    std::optional<std::uint64_t> taken(PeerRead const& peer) noexcept {
        if (peerLocal_ && peer.kind == PeerRead::Kind::read) return peer.bytes;
        if (peerLocal_ && peer.kind == PeerRead::Kind::unknown) return std::nullopt;
        peerLocal_ = false;
        int queued = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
    }

    // Bytes that were read past the end of the opening handshake: they are handed over first.
    void putBack(boost::asio::const_buffer bytes) {
        if (bytes.size() == 0) return;
        std::size_t const left = end_ - begin_;
        std::size_t const total = bytes.size() + left;
        std::unique_ptr<char[]> block(new char[total]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        if (left > 0) std::memcpy(block.get() + bytes.size(), ahead_.get() + begin_, left);
        keep(std::move(block), total);
    }

    // Holds every read from now on: the one pending, if any, and those asked later complete
    // only when the socket is closed, with operation_aborted, and touch no buffer before.
    void holdReads() noexcept { held_ = true; }

    // The reader has stopped asking for now: keep only what is unread.
    void settle() {
        if (begin_ == end_) return release();
        if (!transient_) return;
        std::size_t const left = end_ - begin_;
        std::unique_ptr<char[]> block(new char[left]);
        std::memcpy(block.get(), ahead_.get() + begin_, left);
        keep(std::move(block), left);
    }

    // Bytes held for reading at the moment: the read-ahead block's size.
    std::size_t bufferedCapacity() const noexcept { return ahead_ ? capacity_ : 0; }

    void close() noexcept {
        closed_ = true;
        error_code ignored;
        socket_.close(ignored);
        parked_.cancel();
        gate_.cancel();
        release();
    }

    template <class MutableBuffers, class Handler>
    void async_read_some(MutableBuffers const& buffers, Handler&& handler) {
        reading_ = true;
        startRead(buffers, std::forward<Handler>(handler));
    }

    // Writes of the WebSocket layer (pongs, close frames) and of the connection's last words.
    // While the connection's own frames are being written they wait for the end of those, so
    // that the two never interleave on the wire (the frames that the pause below starts
    // included: they were queued first).
    template <class ConstBuffers, class Handler>
    void async_write_some(ConstBuffers const& buffers, Handler&& handler) {
        // The library reads no further until its pong or close frame is written, which may
        // take a while: what the connection's requests queued goes out now.
        if (watcher_ != nullptr) watcher_->readPauses();
        if (!framesWriting_) return writeSome(buffers, std::forward<Handler>(handler));
        otherWaiting_ = true;
        gate_.expires_at(Clock::time_point::max());
        gate_.async_wait([this, alive = std::weak_ptr<char>(alive_), buffers,
                          handler = std::forward<Handler>(handler)](error_code) mutable {
            if (alive.expired())
                return std::move(handler)(boost::asio::error::operation_aborted, 0);
            otherWaiting_ = false;
            if (closed_) return std::move(handler)(boost::asio::error::operation_aborted, 0);
            writeSome(buffers, std::move(handler));
        });
    }

    // Whether the connection's own frames may be written now: no other write is under way or
    // waiting. When not, writesDone() tells when.
    bool framesMayStart() const noexcept { return writesPending_ == 0 && !otherWaiting_; }

    // The connection's own whole frames (see frame_batch.hpp), written to the end in one
    // gather write where the system takes it (only framesMayStart()). The handler gets the
    // bytes written.
    template <class ConstBuffers, class Handler>
    void asyncWriteFrames(ConstBuffers const& buffers, Handler&& handler) {
        framesWriting_ = true;
        boost::asio::async_write(
            frameWriter_, buffers,
            [this, alive = std::weak_ptr<char>(alive_),
             handler = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
                if (!alive.expired()) {
                    framesWriting_ = false;
                    if (otherWaiting_) gate_.cancel(); // the write that waited goes next
                }
                std::move(handler)(ec, n);
            });
    }

    // The end of a connection after the closing handshake: stop sending, read and drop until
    // the peer closes its side or the teardown limit passes, close the socket. Either way the
    // end is a clean one: what ended the connection is the close frame before it.
    template <class Handler> void asyncTeardown(Handler&& handler) {
        error_code ignored;
        if (watcher_ != nullptr) watcher_->readPauses();
        socket_.shutdown(socket_type::shutdown_send, ignored);
        release();
        drainAndClose(socket_, teardownLimit_,
                      [handler = std::forward<Handler>(handler)](error_code ec) mutable {
                          if (ec == boost::beast::error::timeout) ec = {};
                          std::move(handler)(ec);
                      });
    }

private:
    // Every write of the socket, with its accounting: pending, written, the watcher told.
    template <class ConstBuffers, class Handler>
    void writeSome(ConstBuffers const& buffers, Handler&& handler) {
        if (!reading_) settle(); // the reader waits for this write
        // A write that follows from the completion of the last one (the rest of a message)
        // goes on with the same stretch.
        if (writesPending_++ == 0 && !completingWrite_ && watcher_ != nullptr)
            watcher_->writeStarted();
        socket_.async_write_some(buffers, [this, alive = std::weak_ptr<char>(alive_),
                                           handler = std::forward<Handler>(handler)](
                                              error_code ec, std::size_t n) mutable {
            --writesPending_;
            written_ += n;
            if (ec) writeError_ = ec;
            completingWrite_ = true;
            std::move(handler)(ec, n); // may end the connection
            if (alive.expired()) return;
            completingWrite_ = false;
            if (writesPending_ == 0 && watcher_ != nullptr) watcher_->writesDone();
        });
    }

    // The stream the connection's frames are written through: the socket's writes, never
    // held at the gate.
    struct FrameWriter {
        using executor_type = ReadAheadSocket::executor_type;
        ReadAheadSocket* socket;
        executor_type get_executor() noexcept { return socket->get_executor(); }
        template <class ConstBuffers, class Handler>
        void async_write_some(ConstBuffers const& buffers, Handler&& handler) {
            socket->writeSome(buffers, std::forward<Handler>(handler));
        }
    };

    std::optional<ConnectionEnds> connectionEnds() const {
        error_code ec;
        auto const local = socket_.local_endpoint(ec);
        if (ec) return std::nullopt;
        auto const peer = socket_.remote_endpoint(ec);
        if (ec || local.address().is_v4() != peer.address().is_v4()) return std::nullopt;
        ConnectionEnds ends;
        ends.v6 = !local.address().is_v4();
        auto const copy = [](std::array<unsigned char, 16>& into,
                             boost::asio::ip::address const& address) {
            if (address.is_v4()) {
                auto const bytes = address.to_v4().to_bytes();
                std::copy(bytes.begin(), bytes.end(), into.begin());
            } else {
                auto const bytes = address.to_v6().to_bytes();
                std::copy(bytes.begin(), bytes.end(), into.begin());
            }
        };
        copy(ends.local, local.address());
        copy(ends.peer, peer.address());
        ends.localPort = local.port();
        ends.peerPort = peer.port();
        return ends;
    }

    template <class MutableBuffers, class Handler>
    void startRead(MutableBuffers const& buffers, Handler&& handler) {
        namespace net = boost::asio;
        if (held_) return park(std::forward<Handler>(handler));
        if (begin_ < end_) return handOver(buffers, std::forward<Handler>(handler));
        // A reader that asks for a whole chunk or more gets the bytes straight from the socket.
        bool const direct = net::buffer_size(buffers) >= chunkSize;
        if (!direct && !ahead_) {
            ahead_.reset(new char[chunkSize]);
            capacity_ = chunkSize;
            transient_ = true;
        }
        error_code ec;
        std::size_t const n = direct ? socket_.read_some(buffers, ec)
                                     : socket_.read_some(net::buffer(ahead_.get(), chunkSize), ec);
        if (ec == net::error::interrupted)
            return startRead(buffers, std::forward<Handler>(handler));
        if (ec == net::error::would_block || ec == net::error::try_again) {
            release(); // nothing is flowing: hold no buffer while waiting
            socket_.async_wait(
                socket_type::wait_read,
                [this, buffers, handler = std::forward<Handler>(handler)](error_code ec) mutable {
                    if (ec) {
                        reading_ = false;
                        return std::move(handler)(ec, 0);
                    }
                    startRead(buffers, std::move(handler));
                });
            if (watcher_ != nullptr) watcher_->readPauses();
            return;
        }
        if (ec == net::error::eof && scanning_ && !scanner_.underWay() && watcher_ != nullptr &&
            watcher_->peerFinished())
            return park(std::forward<Handler>(handler));
        if (ec) return complete(std::forward<Handler>(handler), ec, 0);
        if (!direct) {
            begin_ = 0;
            end_ = n;
            return handOver(buffers, std::forward<Handler>(handler));
        }
        std::size_t taken = 0;
        for (auto it = net::buffer_sequence_begin(buffers);
             it != net::buffer_sequence_end(buffers) && taken < n; ++it) {
            net::mutable_buffer const piece = *it;
            std::size_t const size = std::min(piece.size(), n - taken);
            std::size_t const passed = take(static_cast<char const*>(piece.data()), size);
            taken += passed;
            if (passed < size) break;
        }
        if (taken == 0) return park(std::forward<Handler>(handler));
        complete(std::forward<Handler>(handler), {}, taken);
    }

    template <class MutableBuffers, class Handler>
    void handOver(MutableBuffers const& buffers, Handler&& handler) {
        std::size_t n = std::min(end_ - begin_, boost::asio::buffer_size(buffers));
        n = take(ahead_.get() + begin_, n);
        if (n == 0) return park(std::forward<Handler>(handler));
        boost::asio::buffer_copy(buffers, boost::asio::const_buffer(ahead_.get() + begin_, n));
        begin_ += n;
        if (begin_ == end_) release();
        complete(std::forward<Handler>(handler), {}, n);
    }

    // How many of these bytes may be handed over: all, until the scanner finds a rule broken.
    std::size_t take(char const* bytes, std::size_t count) {
        if (!scanning_ || count == 0) return count;
        bool const wasUnderWay = scanner_.underWay();
        auto const before = scanner_.dataBytes();
        std::size_t const taken =
            scanner_.scan(reinterpret_cast<unsigned char const*>(bytes), count);
        bool const started = !wasUnderWay && scanner_.underWay();
        if (started || (wasUnderWay && scanner_.dataBytes() != before)) {
            auto const now = Clock::now();
            if (started) readPace_.start(now, before);
            readPace_.moved(now, scanner_.dataBytes());
        }
        bool const refused = scanner_.verdict() != FrameScanner::Verdict::fine;
        if (refused) held_ = true;
        if (watcher_ != nullptr) {
            if (started) watcher_->readStarted();
            if (refused) watcher_->readRefused();
        }
        return taken;
    }

    // A read that is held: it completes when the socket is closed.
    template <class Handler> void park(Handler&& handler) {
        if (closed_) {
            return boost::asio::post(socket_.get_executor(),
                                     boost::beast::bind_front_handler(
                                         std::forward<Handler>(handler),
                                         boost::asio::error::operation_aborted, std::size_t{0}));
        }
        parked_.expires_at(Clock::time_point::max());
        parked_.async_wait([handler = std::forward<Handler>(handler)](error_code) mutable {
            std::move(handler)(boost::asio::error::operation_aborted, 0);
        });
    }

    // Completes a read whose bytes are already here. Called directly while the chain of reads
    // completed this way is short; past that, through the event loop, so a message that sits
    // whole in the buffer cannot nest calls without bound.
    template <class Handler> void complete(Handler&& handler, error_code ec, std::size_t n) {
        int& depth = directCompletionDepth();
        if (depth >= maxDirectDepth) {
            boost::asio::post(socket_.get_executor(),
                              [this, handler = std::forward<Handler>(handler), ec, n]() mutable {
                                  reading_ = false; // the handler keeps the connection alive
                                  std::move(handler)(ec, n);
                              });
            return;
        }
        ++depth;
        reading_ = false;
        std::forward<Handler>(handler)(ec, n); // may end the connection: nothing of this after it
        --depth;
    }

    // Bytes kept in a block of their own size while the reader does not ask.
    void keep(std::unique_ptr<char[]> block, std::size_t size) noexcept {
        ahead_ = std::move(block);
        capacity_ = size;
        begin_ = 0;
        end_ = size;
        transient_ = false;
        charge_.set(size);
    }

    void release() noexcept {
        ahead_.reset();
        begin_ = end_ = capacity_ = 0;
        transient_ = false;
        charge_.set(0);
    }

    socket_type socket_;
    boost::asio::steady_timer parked_; // holds a held read until the socket is closed
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    Watcher* watcher_ = nullptr;
    Charge charge_;

    std::unique_ptr<char[]> ahead_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool transient_ = false; // ahead_ is a read-ahead chunk, not bytes kept
    bool reading_ = false;   // a read was asked and has not completed
    bool held_ = false;
    bool closed_ = false;
    bool scanning_ = false;
    FrameScanner scanner_;
    Pace readPace_;

    std::size_t writesPending_ = 0;
    bool completingWrite_ = false; // inside the completion of a write
    FrameWriter frameWriter_{this};
    bool framesWriting_ = false;     // the connection's own frames are under way
    bool otherWaiting_ = false;      // a write waits at the gate for them
    boost::asio::steady_timer gate_; // holds that write until they are done
    std::uint64_t written_ = 0;
    error_code writeError_;
    Uptake writePace_;
    bool peerLocal_ = true; // until the peer's socket is found not to be known
    std::optional<ConnectionEnds> ends_;

    Clock::duration teardownLimit_ = std::chrono::seconds(30);
};

// Closing the connection at the end of the WebSocket closing handshake, for the library (the
// server never closes synchronously).
template <class Handler>
void async_teardown(boost::beast::role_type, ReadAheadSocket& socket, Handler&& handler) {
    socket.asyncTeardown(std::forward<Handler>(handler));
}

} // namespace localclient
