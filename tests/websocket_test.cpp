// The WebSocket client against a scripted peer on the loopback host: the opening handshake,
// framing of sent messages, and every way a received stream can go.
#include "platform/failure.hpp"
#include "platform/handshake.hpp"
#include "platform/websocket.hpp"
#include "tests/support/dns_responder.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/private_resolver.hpp"
#include "tests/support/resolver.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace peer;
using namespace std::chrono_literals;
using platform::WebSocket;

// Bounds the opening alone: a receive on the open connection may take longer, which
// LimitCoversTheAnswerAndIsLiftedAfterwards checks.
constexpr auto testLimit = 5s;

using testing_support::failureText;

// Connects to whichever port the peer was given, so tests need no fixed port. The connection is
// returned by value and closes when the caller's object is destroyed; scripts ending in
// waitForClientClose depend on that moment coming before join().
WebSocket open(const ScriptedPeer& server, const char* host = "127.0.0.1") {
    return platform::openWebSocket(host, server.port(), testLimit);
}

// Repeatable test data: byte i is the low eight bits of (i * 131 + seed) >> 3. With seed 1 it
// starts 0, 16, 32, 49, since 1, 132, 263 and 394 are each divided by 8. Another seed gives other
// data.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

// ---- Opening handshake ----

TEST(Opening, SendsExactlyTheRequestLinesThenTheSelfAddressFrame) {
    ScriptedPeer server;
    // Written on the script's thread and read here after join(), which is what makes the access
    // orderly. The other tests share their variables with their scripts in the same way.
    HandshakeRequest request;
    server.run([&](PeerConnection& c) {
        request = c.readHandshakeRequest();
        c.acceptHandshake(request);
        c.readFrame();
        c.waitForClientClose();
    });
    {
        // The inner scope closes the connection before join(). Without it the script would sit in
        // waitForClientClose until its timeout and fail the test.
        WebSocket conn = open(server, "localhost");
        platform::sendBinary(conn, std::string_view("\x02", 1));
    }
    const std::string record = server.join();

    // 16 bytes in base64 take 24 characters: five groups of three bytes give 20, and the one byte
    // left over gives two characters and "==".
    ASSERT_EQ(request.key.size(), 24u);
    EXPECT_EQ(request.key.substr(22), "==");
    // Compared as a whole list, so an extra header, a missing one or another order fails too.
    const std::vector<std::string> expected = {
        "GET / HTTP/1.1",
        "Host: localhost:" + std::to_string(server.port()),
        "User-Agent: binarysend",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: " + request.key,
        "Sec-WebSocket-Version: 13",
        "Upgrade: websocket",
    };
    EXPECT_EQ(request.lines, expected);

    // The one-byte request is one 7-byte frame: 82 81, the key, 02 masked with key[0].
    ASSERT_EQ(record.size(), request.raw.size() + 7);
    const std::string frame = record.substr(request.raw.size());
    // 0x82 is the final bit 0x80 with opcode 2; the 0x81 after it is the mask bit 0x80 with length
    // 1.
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x81);
    // The key takes bytes 2 to 5, so the single payload byte is byte 6 and is masked with the
    // key's first byte.
    EXPECT_EQ(frame[6], static_cast<char>(0x02 ^ frame[2]));
}

TEST(Opening, UsesAFreshKeyEachTime) {
    // One listener serves both connections; run() accepts a new one each time round.
    ScriptedPeer server;
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        server.run([&](PeerConnection& c) {
            const HandshakeRequest request = c.readHandshakeRequest();
            keys.push_back(request.key);
            c.acceptHandshake(request);
            c.waitForClientClose();
        });
        // The returned connection is a temporary that closes at the end of this statement, which
        // lets the script finish and join() return before the next run().
        open(server);
        server.join();
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
}

// Feeds one hand-written answer per case to a real opening and compares the failure text. The
// accept value depends on the key the client just sent, so the answers carry a placeholder that
// the script fills in. Each case has its own peer, so a refused connection leaves nothing behind
// for the next.
TEST(Opening, ChecksTheAnswer) {
    const std::string badHandshake = "websocket: bad handshake";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
    struct Case {
        const char* name;
        // The answer for the key sent; "{accept}" stands for its accept value.
        std::string answer;
        std::string failure; // empty: the opening succeeds; a prefix ending in '*' matches
    };
    // The three headers a valid answer needs. Cases that add something append to them or put it in
    // front; cases that spoil one of the three write out the whole set themselves.
    const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: {accept}\r\n";
    // Header names and the Upgrade and Connection values are matched whatever their case, the
    // accept value exactly. Connection must be the single word in its first header: a list that
    // contains Upgrade is refused, and so is a second header that would have been right. An
    // extension or subprotocol header with an empty value is accepted, since it names nothing. An
    // answer that cannot be parsed as HTTP gives another text than one that parses but does not
    // agree to the upgrade.
    const Case cases[] = {
        {"valid", switching + good + "\r\n", ""},
        {"names and values in other cases, bare LF line ends",
         "HTTP/1.1 101 OK\nuPGRADE:   WebSocket \nCONNECTION: UPGRADE\n"
         "sec-websocket-accept: {accept}\n\n",
         ""},
        {"empty extension header names none",
         switching + good + "Sec-WebSocket-Extensions: \r\n\r\n", ""},
        {"status 200", "HTTP/1.1 200 OK\r\n" + good + "\r\n", badHandshake},
        {"status 301", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", badHandshake},
        {"wrong accept",
         switching + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         badHandshake},
        {"accept differing in case only",
         switching + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
         badHandshake},
        {"no accept", switching + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         badHandshake},
        {"Connection lists another token first",
         switching + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
         badHandshake},
        {"Connection's first header is another",
         switching + "Connection: keep-alive\r\n" + good + "\r\n", badHandshake},
        {"Connection missing",
         switching + "Upgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", badHandshake},
        {"Upgrade wrong",
         switching + "Upgrade: websocket2\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
         badHandshake},
        {"extension named",
         switching + good + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", badHandshake},
        {"empty subprotocol header names none",
         switching + good + "Sec-WebSocket-Protocol:\r\n\r\n", ""},
        {"subprotocol named", switching + good + "Sec-WebSocket-Protocol: chat\r\n\r\n",
         badHandshake},
        {"subprotocol named in a second header after an empty one",
         switching + good + "Sec-WebSocket-Protocol: \r\nsec-websocket-protocol: chat\r\n\r\n",
         badHandshake},
        {"subprotocol named before the other headers",
         switching + "Sec-WebSocket-Protocol: v1.binary\r\n" + good + "\r\n", badHandshake},
        {"status line without code", "HTTP/1.1\r\n" + good + "\r\n", "websocket: malformed HTTP*"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "websocket: malformed HTTP*"},
        {"status code not a number", "HTTP/1.1 1x1 Hm\r\n\r\n", "websocket: malformed HTTP*"},
        {"header line without colon", switching + "Upgrade websocket\r\n\r\n",
         "websocket: malformed HTTP*"},
        {"folded header line", switching + good + " continued\r\n\r\n",
         "websocket: malformed HTTP*"},
        {"end of stream inside the answer", switching + "Upgrade: webs",
         "websocket: connection closed*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer server;
        bool clientClosed = false;
        std::size_t requestSize = 0;
        server.run([&](PeerConnection& conn) {
            const HandshakeRequest request = conn.readHandshakeRequest();
            requestSize = request.raw.size();
            std::string answer = c.answer;
            std::string accept = platform::computeAcceptValue(request.key);
            // Both placeholders are 8 characters long, braces included, which is the count given
            // to replace.
            if (const auto at = answer.find("{accept}"); at != std::string::npos) {
                answer.replace(at, 8, accept);
            }
            // Upper-cased after the exact value has gone in, so only the {ACCEPT} case gets the
            // altered one. Its length stays the same, so nothing but the case of letters can make
            // the client refuse it.
            for (char& ch : accept)
                ch = static_cast<char>(std::toupper(ch));
            if (const auto at = answer.find("{ACCEPT}"); at != std::string::npos) {
                answer.replace(at, 8, accept);
            }
            conn.sendRaw(answer);
            // An empty line, with either kind of line end, completes an answer. The case cut at
            // "Upgrade: webs" has none, and the client would wait for more, so the peer ends its
            // side to give it an end of stream.
            if (c.answer.find("\n\n") == std::string::npos &&
                c.answer.find("\r\n\r\n") == std::string::npos) {
                conn.shutdownWrite();
            }
            clientClosed = conn.waitForClientClose();
        });
        // On success the connection is dropped inside the lambda and closes there, so the script's
        // wait ends whether the opening worked or not.
        const std::string text = failureText([&] { open(server); });
        const std::string record = server.join();
        if (c.failure.empty()) {
            EXPECT_EQ(text, "(no failure)");
        } else if (c.failure.back() == '*') {
            // The '*' itself is cut off before comparing; what follows the prefix is left open.
            EXPECT_TRUE(text.starts_with(c.failure.substr(0, c.failure.size() - 1))) << text;
        } else {
            EXPECT_EQ(text, c.failure);
        }
        // Whatever the outcome, the client closed TCP and sent nothing but the request.
        EXPECT_TRUE(clientClosed);
        EXPECT_EQ(record.size(), requestSize);
    }
}

// Two peers, one for each half of the rule: the first never answers, so the limit must end the
// opening; the second answers at once but sends its message after the limit has passed.
TEST(Opening, LimitCoversTheAnswerAndIsLiftedAfterwards) {
    ScriptedPeer silent;
    silent.run([](PeerConnection& c) {
        c.readHandshakeRequest();
        c.waitForClientClose();
    });
    // The steady clock is not moved by changes to the system time, so the bounds below hold.
    const auto start = std::chrono::steady_clock::now();
    const std::string text =
        failureText([&] { platform::openWebSocket("127.0.0.1", silent.port(), 300ms); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    silent.join();
    // "read tcp 127.0.0.1:<local port>->127.0.0.1:<port>: i/o timeout"
    const std::string prefix = "read tcp 127.0.0.1:";
    const std::string suffix = "->127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout";
    // Has to stop the test here: the length computed next would wrap round if the text were
    // shorter than prefix and suffix together.
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    const std::string localPort =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_FALSE(localPort.empty());
    EXPECT_EQ(localPort.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 10s) << "the limit was not applied"; // the peer waits forever

    // Once open, a connection opened with a limit waits as long as it takes: its message comes
    // after a limit long enough for any machine's handshake.
    constexpr auto openingLimit = testing_support::scaled(std::chrono::milliseconds(3s));
    ScriptedPeer slow;
    slow.run([openingLimit](PeerConnection& c) {
        c.acceptHandshake(c.readHandshakeRequest());
        // The sleep starts once the answer is sent and outlasts the limit by half a second. A
        // limit still set on the socket would end the client's receive with a timeout before
        // "late" is sent.
        std::this_thread::sleep_for(openingLimit + 500ms);
        c.sendFrame(serverBinary("late"));
        c.waitForClientClose();
    });
    {
        WebSocket conn = platform::openWebSocket("127.0.0.1", slow.port(), openingLimit);
        // view() points into the temporary message, which lives until the comparison is done.
        EXPECT_EQ(platform::receiveMessage(conn).view(), "late");
    }
    slow.join();
}

TEST(Opening, NothingListeningIsConnectionRefused) {
    // A port that was just free: bound, then closed without listening.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so bind picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a bound port there would be nothing meaningful to dial, so the test stops if this
    // fails.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);
    ::close(probe);
    // "localhost" names ::1 first where the hosts file lists it first; the report names the
    // first candidate the resolver gives.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        EXPECT_EQ(failureText([&] { platform::openWebSocket(host, port, testLimit); }),
                  "dial tcp " + testing_support::firstResolvedAddress(host, port) +
                      ": connect: connection refused")
            << host;
    }
}

// Against the test's own nameserver, which knows no name: nobody else is asked.
using OpeningByName = testing_support::OnPrivateResolver;

TEST_F(OpeningByName, UnresolvableHostIsNoSuchHost) {
    testing_support::DnsResponder nameserver({});
    // Checked first, so that a nameserver that did not start is not taken for a fault of the
    // lookup.
    ASSERT_EQ(nameserver.failure(), "");
    // The .invalid domain is reserved and has no hosts. The port does not appear in the expected
    // text because the lookup fails before there is an address to dial.
    const std::string text =
        failureText([] { platform::openWebSocket("no-such-host.invalid", 1977, testLimit); });
    EXPECT_EQ(text, "dial tcp: lookup no-such-host.invalid: no such host");
    // The same text could come from a lookup that asked nobody, so the question itself is checked
    // as well.
    EXPECT_FALSE(nameserver.questions().empty()) << "the nameserver was not asked";
}

// ---- Sending ----

TEST(Sending, FramesMessagesOfAtMost4096BytesAcrossPieces) {
    // The messages are views into this buffer, so it has to outlive them. Their sizes lie at and
    // beside multiples of 4096. The one in six pieces has 0, 4095, 0, 2, 4100 and 0 bytes, 8197 in
    // all: its first frame ends in the middle of the two-byte piece, and the empty pieces must
    // leave no trace.
    const std::string big = pattern(20000, 3);
    // Each message, as pieces.
    const std::vector<std::vector<std::string_view>> messages = {
        {},
        {std::string_view(big).substr(0, 1)},
        {std::string_view(big).substr(0, 4095)},
        {std::string_view(big).substr(0, 4096)},
        {std::string_view(big).substr(0, 4097)},
        {std::string_view(big).substr(0, 8192)},
        {std::string_view(big).substr(0, 8193)},
        {"", std::string_view(big).substr(0, 4095), "", std::string_view(big).substr(4095, 2),
         std::string_view(big).substr(4097, 4100), ""},
        {std::string_view(big).substr(0, 1), std::string_view(big).substr(1, 4095)},
        {std::string_view(big).substr(0, 19999), std::string_view(big).substr(19999)},
    };
    ScriptedPeer server;
    std::vector<ClientMessage> received;
    server.run([&](PeerConnection& c) {
        c.acceptHandshake(c.readHandshakeRequest());
        for (std::size_t i = 0; i < messages.size(); ++i)
            received.push_back(c.readMessage());
        c.waitForClientClose();
    });
    {
        // The messages share one connection, so a frame that ends a message wrongly would also
        // upset the ones after it.
        WebSocket conn = open(server);
        for (const auto& pieces : messages)
            platform::sendBinary(conn, pieces);
    }
    server.join();

    // The loop below indexes received by message, so a missing one must stop the test here.
    ASSERT_EQ(received.size(), messages.size());
    // Collected over the whole connection, since a key must not come back in a later message
    // either.
    std::vector<platform::MaskingKey> keys;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::string whole;
        for (const std::string_view piece : messages[m])
            whole += piece;
        SCOPED_TRACE("message of " + std::to_string(whole.size()) + " bytes");
        const ClientMessage& message = received[m];
        EXPECT_EQ(message.payload, whole);
        // Rounded up: 4096 bytes give 8191 / 4096 = 1 frame, 4097 give 2 and 8193 give 12288 /
        // 4096 = 3. An empty message still needs one frame to exist at all.
        const std::size_t frames = whole.empty() ? 1 : (whole.size() + 4095) / 4096;
        ASSERT_EQ(message.frames.size(), frames);
        for (std::size_t f = 0; f < frames; ++f) {
            const platform::FrameHeader& header = message.frames[f].header;
            // The first frame names the message's type; those after it are continuations, and just
            // the last has the final bit.
            EXPECT_EQ(header.opcode, f == 0 ? platform::opBinary : platform::opContinuation);
            EXPECT_EQ(header.fin, f + 1 == frames);
            EXPECT_EQ(header.rsv, 0);
            EXPECT_TRUE(header.masked);
            // Frames before the last are full and the last takes the rest: for 8193 bytes the
            // third has 8193 - 8192 = 1.
            EXPECT_EQ(header.length, f + 1 < frames ? 4096 : whole.size() - 4096 * f);
            // Lengths up to 125 fit in the second header byte, longer ones take two more bytes.
            // With at most 4096 bytes a frame the eight-byte form is not needed. A full frame is
            // thus 2 + 2 + 4 + 4096 = 4104 bytes, and a longer length form than necessary would
            // show here.
            const std::size_t lengthBytes = header.length <= 125 ? 0 : 2;
            EXPECT_EQ(message.frames[f].raw.size(), 2 + lengthBytes + 4 + header.length);
            keys.push_back(header.key);
        }
    }
    // Sorting puts equal keys side by side, where adjacent_find sees them. The messages make 20
    // frames, so 190 pairs of keys; for random 32-bit keys a chance repeat is about 190 in 4
    // billion.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a masking key repeated";
}

// 3 MiB and 7 bytes make 768 full frames and one of 7 bytes. That is meant to be more than the
// socket buffers hold, so the client has to go on correctly after writes that wait for the peer to
// read.
TEST(Sending, ALargeMessageArrivesWhole) {
    const std::string large = pattern((std::size_t{3} << 20) + 7, 5);
    ScriptedPeer server;
    ClientMessage received;
    server.run(
        [&](PeerConnection& c) {
            c.acceptHandshake(c.readHandshakeRequest());
            received = c.readMessage();
            c.waitForClientClose();
        },
        20s);
    {
        WebSocket conn = open(server);
        platform::sendBinary(conn, large);
    }
    server.join();
    EXPECT_EQ(received.frames.size(), (large.size() + 4095) / 4096);
    // Not EXPECT_EQ, which would print megabytes on a mismatch.
    EXPECT_TRUE(received.payload == large);
}

// ---- Receiving ----

enum class Feed { allAtOnce, bytewise };

// One stream from the server and what must come of it: the messages handed out, the failure after
// them, and the frames the client sends back. With an empty failure the client closes after the
// last message and does not try another receive.
struct ReceiveCase {
    std::string name;
    std::string serverBytes;           // sent right after the answer, in the same send
    std::vector<std::string> messages; // expected, in order
    std::string failure;               // the text of the receive after them; empty: none
    // Opcode and unmasked payload, in the order sent. An empty list means that the client must
    // send nothing after its request.
    std::vector<std::pair<std::uint8_t, std::string>> replies; // frames the client sends back
    // Set where the bytes stop short or no close frame follows: the client would otherwise wait
    // for more instead of failing.
    bool endStream = false;         // the peer ends its side after the bytes
    std::string extraHeaderLines{}; // in the answer, before its empty line
};

// Runs a case: the answer and the server bytes are fed in one send or one byte at a time.
void runReceiveCase(const ReceiveCase& c, Feed feed) {
    SCOPED_TRACE(c.name + (feed == Feed::bytewise ? " (bytewise)" : " (at once)"));
    ScriptedPeer server;
    std::size_t requestSize = 0;
    bool clientClosed = false;
    server.run(
        [&](PeerConnection& conn) {
            const HandshakeRequest request = conn.readHandshakeRequest();
            requestSize = request.raw.size();
            // Joined before they are fed, so frames can arrive in the same read as the end of the
            // answer, and the bytewise feed splits the answer as well.
            const std::string bytes = acceptAnswer(request.key, c.extraHeaderLines) + c.serverBytes;
            if (feed == Feed::bytewise) {
                // The result is not used: a client that finds a violation may close before the
                // remaining bytes are sent, and that is a valid outcome here.
                conn.sendBytewise(bytes);
            } else {
                conn.sendRaw(bytes);
            }
            if (c.endStream) conn.shutdownWrite();
            // This wait also records what the client sends meanwhile, which is how its replies get
            // into the bytes join() returns.
            clientClosed = conn.waitForClientClose(5s);
        },
        20s);
    {
        // Declared inside the scope, so that a failed ASSERT below closes the connection before
        // the peer is destroyed and the script does not have to time out.
        WebSocket conn = open(server);
        for (const std::string& expected : c.messages) {
            platform::Buffer message;
            // Receives into a variable outside the lambda, so a failure becomes a readable text
            // and the message is still there to compare.
            const std::string text = failureText([&] { message = platform::receiveMessage(conn); });
            ASSERT_EQ(text, "(no failure)");
            EXPECT_TRUE(message.view() == expected) << message.size() << " bytes";
        }
        if (!c.failure.empty()) {
            EXPECT_EQ(failureText([&] { platform::receiveMessage(conn); }), c.failure);
            // A failed connection stays failed.
            EXPECT_EQ(failureText([&] { platform::receiveMessage(conn); }), c.failure);
        }
    }
    const std::string record = server.join();
    EXPECT_TRUE(clientClosed);
    // substr throws when it starts beyond the end, so a short record has to stop here.
    ASSERT_GE(record.size(), requestSize);
    // Everything after the request must split into whole frames; a half-sent reply is an error in
    // its own right.
    const std::vector<ClientFrame> replies =
        splitClientFrames(std::string_view(record).substr(requestSize));
    // Equal counts also rule out extra frames, such as a close sent where none is expected.
    ASSERT_EQ(replies.size(), c.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].header.opcode, c.replies[i].first);
        // The replies are pongs and closes, control frames that may not be fragmented; a client
        // has to mask them like its data.
        EXPECT_TRUE(replies[i].header.fin);
        EXPECT_TRUE(replies[i].header.masked);
        EXPECT_EQ(replies[i].payload, c.replies[i].second);
    }
}

// The one text for a stream that ends without a close frame, wherever the cut falls: between
// frames, in a header, in a payload or inside a fragmented message.
const std::string eof = "websocket: close 1006 (abnormal closure): unexpected EOF";

// Streams that deliver messages or break off. Pings between fragments are answered at once with
// their own payload, pongs are dropped, and neither disturbs the message being put together: "ab",
// "cd", an empty fragment and "ef" give "abcdef". The padded answer makes the client carry its
// parsing over from a long header to the frames behind it.
std::vector<ReceiveCase> messageCases() {
    // Some literals are split after \x05 because the compiler would read the following abc as more
    // hex digits. The cut in the extended length has 0x7e, which announces two length bytes, and
    // then just one of them. The frame announcing 1 << 40 bytes brings ten: the client must report
    // the end of the stream, so it cannot depend on getting memory for the whole announced length
    // first.
    return {
        {"one binary frame", serverBinary("hello"), {"hello"}, "", {}},
        {"two messages in one packet with the answer",
         serverBinary("hello") + serverBinary("world"),
         {"hello", "world"},
         "",
         {}},
        {"empty message", serverBinary(""), {""}, "", {}},
        {"text taken like binary, never UTF-8 checked",
         serverText("\xff\xfe\xc0"),
         {"\xff\xfe\xc0"},
         "",
         {}},
        {"fragmented with a ping and a pong between fragments",
         serverBinary("ab", false) + serverPing("p1") + serverContinuation("cd", false) +
             serverPong("ignored") + serverContinuation("", false) + serverContinuation("ef"),
         {"abcdef"},
         "",
         {{platform::opPong, "p1"}}},
        {"pings answered with their payload, empty and full-length",
         serverPing("") + serverPing(std::string(125, 'x')) + serverText("t"),
         {"t"},
         "",
         {{platform::opPong, ""}, {platform::opPong, std::string(125, 'x')}}},
        {"non-minimal length forms are taken",
         buildFrame(announcing(layout(platform::opBinary), 3, LengthForm::sixtyFour), "abc") +
             buildFrame(announcing(layout(platform::opBinary), 2, LengthForm::sixteen), "de"),
         {"abc", "de"},
         "",
         {}},
        {"frames after an answer longer than the read buffer",
         serverBinary("first") + serverBinary(pattern(5000)),
         {"first", pattern(5000)},
         "",
         {},
         false,
         "X-Padding: " + std::string(6000, 'p') + "\r\n"},
        {"stream cut between frames", serverBinary("x"), {"x"}, eof, {}, true},
        {"stream cut at once", "", {}, eof, {}, true},
        {"stream cut in the first header byte", "\x82", {}, eof, {}, true},
        {"stream cut in the extended length", std::string("\x82\x7e\x01", 3), {}, eof, {}, true},
        {"stream cut in a payload",
         std::string("\x82\x05"
                     "abc"),
         {},
         eof,
         {},
         true},
        {"stream cut in a control payload",
         std::string("\x89\x05"
                     "abc"),
         {},
         eof,
         {},
         true},
        {"stream cut inside a fragmented message", serverBinary("ab", false), {}, eof, {}, true},
        {"announced huge length, few bytes, then cut",
         buildFrame(announcing(layout(platform::opBinary), std::uint64_t{1} << 40), "0123456789"),
         {},
         eof,
         {},
         true},
    };
}

// Close frames the client must accept. The failure text is the code, its name in brackets where it
// has one, and the reason after a colon where one was sent. A payload of no bytes or of one byte
// holds no code: both are reported as 1005 and answered with an empty close, since 1005 itself may
// not be sent.
std::vector<ReceiveCase> closeCases() {
    // The expected reply repeats the code but not the reason: 1001 with "bye" is answered by the
    // two bytes 03 E9.
    const auto close = [](std::uint16_t code, std::string reason, std::string text) {
        return ReceiveCase{"close " + std::to_string(code) + " '" + reason + "'",
                           serverClose(code, reason),
                           {},
                           text,
                           {{platform::opClose, closePayload(code)}}};
    };
    // 3000 and 4999 are the ends of an accepted range; violationCases has 2999 and 5000 refused on
    // either side of it. The reason with 4999 has two-byte characters, which must pass the UTF-8
    // check unchanged.
    std::vector<ReceiveCase> cases = {
        close(1000, "", "websocket: close 1000 (normal)"),
        close(1001, "bye", "websocket: close 1001 (going away): bye"),
        close(1002, "", "websocket: close 1002 (protocol error)"),
        close(1003, "", "websocket: close 1003 (unsupported data)"),
        close(1007, "", "websocket: close 1007 (invalid payload data)"),
        close(1008, "", "websocket: close 1008 (policy violation)"),
        close(1009, "", "websocket: close 1009 (message too big)"),
        close(1010, "", "websocket: close 1010 (mandatory extension missing)"),
        close(1011, "oops", "websocket: close 1011 (internal server error): oops"),
        close(1012, "", "websocket: close 1012"),
        close(1013, "later", "websocket: close 1013: later"),
        close(3000, "x", "websocket: close 3000: x"),
        close(4999, "\xc3\xa9t\xc3\xa9", "websocket: close 4999: \xc3\xa9t\xc3\xa9"),
        {"close without payload",
         serverCloseEmpty(),
         {},
         "websocket: close 1005 (no status)",
         {{platform::opClose, ""}}},
        {"close with one byte",
         buildFrame(layout(platform::opClose), "\x03"),
         {},
         "websocket: close 1005 (no status)",
         {{platform::opClose, ""}}},
        {"close after a message",
         serverBinary("m") + serverClose(1000),
         {"m"},
         "websocket: close 1000 (normal)",
         {{platform::opClose, closePayload(1000)}}},
    };
    return cases;
}

// Streams that break a rule of the protocol. The client answers with close 1002 and the rule's
// text and then fails with the same text; going over the read limit is the exception and is not
// answered. A close of two bytes in the eight-byte length form is refused as too long although it
// is not, because control frames are judged by the length field; data frames may use the longer
// forms, as messageCases shows.
std::vector<ReceiveCase> violationCases() {
    // Uses the text twice: "unknown opcode 3" must come back in the close frame after the bytes 03
    // EA, which are 1002, and in the failure with "websocket: " in front.
    const auto violation = [](std::string name, std::string bytes, std::string text) {
        return ReceiveCase{
            name, bytes, {}, "websocket: " + text, {{platform::opClose, closePayload(1002, text)}}};
    };
    // Leaves a message open, so the frame appended to it meets a client that expects a
    // continuation.
    const std::string partial = serverBinary("ab", false);
    // 1 << 63 is the smallest length with the top bit set. No payload follows, so the client has
    // to refuse it from the header alone.
    const std::string topBit =
        buildFrame(announcing(layout(platform::opBinary), std::uint64_t{1} << 63));
    // The three reserved bits sit above the opcode, so rsv 4 is reported as 0x40, 1 as 0x10 and 7
    // as 0x70. The cases with two faults fix the order of the checks: reserved bits first, the
    // opcode and continuation rules before the mask, the read limit before the mask, the mask
    // before the close code, and the close code before the reason. Moving a check changes which
    // text the client sends and reports.
    return {
        violation("rsv1", buildFrame(withRsv(layout(platform::opBinary), 4), "x"),
                  "unexpected reserved bits 0x40"),
        violation("rsv3 on a ping", buildFrame(withRsv(layout(platform::opPing), 1)),
                  "unexpected reserved bits 0x10"),
        violation("all reserved bits", buildFrame(withRsv(layout(platform::opBinary), 7)),
                  "unexpected reserved bits 0x70"),
        violation("continuation first", serverContinuation("x"),
                  "continuation after final message frame"),
        {"continuation after a whole message",
         serverBinary("a") + serverContinuation("x"),
         {"a"},
         "websocket: continuation after final message frame",
         {{platform::opClose, closePayload(1002, "continuation after final message frame")}}},
        violation("binary inside a fragmented message", partial + serverBinary("x"),
                  "message start before final message frame"),
        violation("text inside a fragmented message", partial + serverText("x"),
                  "message start before final message frame"),
        violation("ping of 126 bytes", buildFrame(layout(platform::opPing), std::string(126, 'p')),
                  "control frame length > 125"),
        violation(
            "close announcing a 64-bit length",
            buildFrame(announcing(layout(platform::opClose), 2, LengthForm::sixtyFour), "\x03\xe8"),
            "control frame length > 125"),
        violation("pong not final", buildFrame(layout(platform::opPong, false)),
                  "control frame not final"),
        violation("opcode 3", buildFrame(layout(3)), "unknown opcode 3"),
        violation("opcode 11", buildFrame(layout(11)), "unknown opcode 11"),
        violation("opcode 15 inside a message", partial + buildFrame(layout(15)),
                  "unknown opcode 15"),
        violation("masked binary", buildFrame(masked(layout(platform::opBinary)), "abc"),
                  "incorrect mask flag"),
        violation("masked ping", buildFrame(masked(layout(platform::opPing)), "abc"),
                  "incorrect mask flag"),
        violation("close code 1005", serverClose(1005), "invalid close code"),
        violation("close code 1006", serverClose(1006), "invalid close code"),
        violation("close code 999", serverClose(999), "invalid close code"),
        violation("close code 1004", serverClose(1004), "invalid close code"),
        violation("close code 1014", serverClose(1014), "invalid close code"),
        violation("close code 1015", serverClose(1015), "invalid close code"),
        violation("close code 2999", serverClose(2999), "invalid close code"),
        violation("close code 5000", serverClose(5000), "invalid close code"),
        violation("close reason not UTF-8", serverClose(1000, "\xff"),
                  "invalid utf8 payload in close frame"),
        violation("close reason overlong", serverClose(1000, "\xc0\xaf"),
                  "invalid utf8 payload in close frame"),
        violation("close reason surrogate", serverClose(1000, "\xed\xa0\x80"),
                  "invalid utf8 payload in close frame"),
        violation("close reason truncated", serverClose(1000, "ok\xe2\x82"),
                  "invalid utf8 payload in close frame"),
        // A header breaking several rules reports the first in the order of the checks.
        violation("reserved bits before opcode", buildFrame(withRsv(layout(3), 2)),
                  "unexpected reserved bits 0x20"),
        violation(
            "reserved bits before read limit",
            buildFrame(withRsv(announcing(layout(platform::opBinary), std::uint64_t{1} << 63), 4)),
            "unexpected reserved bits 0x40"),
        violation("opcode before mask", buildFrame(masked(layout(3))), "unknown opcode 3"),
        violation("continuation before mask", buildFrame(masked(layout(platform::opContinuation))),
                  "continuation after final message frame"),
        violation("control length before not final",
                  buildFrame(layout(platform::opPing, false), std::string(126, 'p')),
                  "control frame length > 125"),
        violation("mask before close code",
                  buildFrame(masked(layout(platform::opClose)), closePayload(1)),
                  "incorrect mask flag"),
        violation("close code before reason", serverClose(1004, "\xff"), "invalid close code"),
        // The read limit: no close frame.
        {"64-bit length with the top bit set", topBit, {}, "websocket: read limit exceeded", {}},
        {"read limit before mask",
         buildFrame(masked(announcing(layout(platform::opBinary), ~std::uint64_t{0}))),
         {},
         "websocket: read limit exceeded",
         {}},
    };
}

TEST(Receiving, MessagesPingsPongsAndTheEndOfTheStream) {
    for (const ReceiveCase& c : messageCases()) {
        runReceiveCase(c, Feed::allAtOnce);
        // Byte by byte only where that stays quick.
        if (c.serverBytes.size() + c.extraHeaderLines.size() < 1000) {
            // A pause follows each byte, so long streams would take too long. The bound leaves out
            // just the case with the 5000-byte message and the 6000-byte padding.
            runReceiveCase(c, Feed::bytewise);
        }
    }
}

// The bytewise run splits header, code and reason over separate reads, so an answer built from a
// half-read close frame would show.
TEST(Receiving, CloseFramesAreAnsweredWithTheirCode) {
    for (const ReceiveCase& c : closeCases()) {
        for (const Feed feed : {Feed::allAtOnce, Feed::bytewise})
            runReceiveCase(c, feed);
    }
}

// Both feeds must give the same text. Fed at once, the client already has the bytes behind the
// fault; fed bytewise, it may have to decide before they exist.
TEST(Receiving, ViolationsAreAnsweredWithClose1002AndTheirText) {
    for (const ReceiveCase& c : violationCases()) {
        for (const Feed feed : {Feed::allAtOnce, Feed::bytewise})
            runReceiveCase(c, feed);
    }
}

// A message of 2097155 bytes with a ping inside it, then a second message. Large payloads must go
// through the same assembly as the short ones in messageCases without losing their place in the
// stream.
TEST(Receiving, LargeMessagesInFramesOfEveryLengthForm) {
    const std::string large = pattern((std::size_t{2} << 20) + 3, 9);
    const std::string_view view(large);
    // The fragments of 100, 60000 and 2037055 bytes need the one-byte, two-byte and eight-byte
    // length forms in turn. The text message of 70000 is above 65535 and takes the eight-byte form
    // again.
    const std::string bytes = serverBinary(view.substr(0, 100), false) +
                              serverContinuation(view.substr(100, 60000), false) +
                              serverPing("mid") + serverContinuation(view.substr(60100));
    // Fed at once only; two megabytes with a pause after each byte would not finish in the
    // script's limit.
    runReceiveCase({"large",
                    bytes + serverText(view.substr(5, 70000)),
                    {large, std::string(view.substr(5, 70000))},
                    "",
                    {{platform::opPong, "mid"}}},
                   Feed::allAtOnce);
}

TEST(Receiving, AfterAReceivedCloseNothingMoreIsSent) {
    ScriptedPeer server;
    std::size_t requestSize = 0;
    server.run([&](PeerConnection& c) {
        const HandshakeRequest request = c.readHandshakeRequest();
        requestSize = request.raw.size();
        // The close goes out in the same send as the answer, so it is already under way when the
        // opening returns.
        c.acceptHandshake(request, {}, serverClose(1000));
        c.waitForClientClose();
    });
    {
        WebSocket conn = open(server);
        // This receive also sends the close reply, which puts the connection in the state the next
        // line needs.
        EXPECT_EQ(failureText([&] { platform::receiveMessage(conn); }),
                  "websocket: close 1000 (normal)");
        // Refused before anything is written: the frame count below would be 2 if the "x" had gone
        // out.
        EXPECT_EQ(failureText([&] { platform::sendBinary(conn, "x"); }), "websocket: close sent");
    }
    const std::string record = server.join();
    const auto frames = splitClientFrames(std::string_view(record).substr(requestSize));
    // The close reply and nothing else; the test stops here otherwise, since frames[0] is read
    // next.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.opcode, platform::opClose);
}

// A WebSocket made straight from a descriptor starts with frames, without a handshake, and needs
// no TCP underneath.
TEST(Receiving, WorksOnAnyConnectedSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string bytes = serverBinary("over", false) + serverContinuation(" a pair");
    // Written before anyone reads, which works because these few bytes fit in the socket's buffer.
    // They stay readable after this end is closed.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // The connection takes over fds[0], so the test closes just the other end.
    WebSocket conn(fds[0]);
    EXPECT_EQ(platform::receiveMessage(conn).view(), "over a pair");
    // With the buffered frames used up, the closed other end shows as a stream cut between frames.
    EXPECT_EQ(failureText([&] { platform::receiveMessage(conn); }), eof);
}

} // namespace

namespace {

// A connection over a socketpair whose outgoing direction is full: nothing the client
// writes can leave until the other end reads.
struct StuckPair {
    // Shrinks both buffers and then fills the way out of fds[0]. The way in stays free, so the
    // peer can still deliver frames to a client that cannot answer.
    StuckPair() {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string filler(4096, 'f');
        // MSG_DONTWAIT makes send fail when no room is left instead of blocking, and that failure
        // ends the loop.
        while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // Closes the peer's end alone; fds[0] goes to the WebSocket made from it.
    ~StuckPair() { ::close(fds[1]); }
    // Returns nothing because ASSERT_EQ leaves the function with a plain return.
    void serverSends(const std::string& bytes) const {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fds[2] = {-1, -1};
};

// A peer that does not read must not stop the client from receiving: the pong is dropped after
// about a second and the message behind the ping is still delivered.
TEST(Receiving, APongThatCannotLeaveWithinASecondIsGivenUp) {
    StuckPair pair;
    WebSocket conn(pair.fds[0]);
    pair.serverSends(serverPing("p") + serverBinary("after"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::receiveMessage(conn).view(), "after");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Shows that the client did wait for room before giving up; 950 ms leaves some slack below the
    // full second for the clocks.
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 10s) << "the pong was not given up"; // it can never leave
}

// The counterpart to the pong that is given up: running out of time is tolerated, but an error
// from the write ends the receive.
TEST(Receiving, APongThatFailsOtherwiseFailsTheReceive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The message after the ping is there to be read, so handing it out instead of failing would
    // show.
    const std::string bytes = serverPing("p") + serverBinary("never taken");
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fds[1], SHUT_RD); // the client's writes now fail with a broken pipe
    WebSocket conn(fds[0]);
    // The text names no addresses, unlike the TCP failures, as this pair of sockets has none.
    EXPECT_EQ(failureText([&] { platform::receiveMessage(conn); }), "write socket: broken pipe");
    ::close(fds[1]);
}

// A reset that arrives while a ping is waiting to be answered must be reported as such and not as
// the 1006 text for a stream that merely ended.
TEST(Receiving, APongMeetingAResetFailsTheReceiveWithTheReset) {
    ScriptedPeer server;
    server.run([](PeerConnection& c) {
        c.acceptHandshake(c.readHandshakeRequest());
        c.sendRaw(serverPing("hi"));
        // Lingering switched on with zero seconds makes close() drop the connection with a reset.
        const linger abort{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        c.close(); // a reset, not an orderly end of stream
    });
    // No inner scope is needed here: the script closes by itself and does not wait for the client.
    WebSocket conn = open(server);
    // Joined before the receive, so the peer has already closed by the time the client reads the
    // ping and tries to answer.
    server.join();
    const std::string text = failureText([&] { platform::receiveMessage(conn); });
    // Either text may come, depending on which call meets the reset and how often the socket was
    // used since; just the end is compared because the local port in front varies.
    EXPECT_TRUE(text.ends_with("connection reset by peer") || text.ends_with("broken pipe"))
        << text << ": the reset must not pass for the end of the stream";
}

} // namespace
