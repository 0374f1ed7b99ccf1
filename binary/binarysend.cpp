// binarysend: sends "dummy_file" to its own address through the local mix-network client with
// a reply SURB, writes what comes back to "received_file_withreply", answers through the SURB
// and prints the answer.
#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/standard_streams.hpp"
#include "platform/websocket.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

// ws://localhost:1977, the local client's endpoint.
constexpr const char* localClientHost = "localhost";
constexpr std::uint16_t localClientPort = 1977;

constexpr const char* inputFileName = "dummy_file";
constexpr const char* outputFileName = "received_file_withreply";

constexpr std::string_view replyMessage =
    "hello from reply SURB! - thanks for sending me the file!";

constexpr std::string_view sendingFileLine =
    "sending content of 'dummy file' over the mix network...\n";
constexpr std::string_view waitingLine = "waiting to receive a message from the mix network...\n";
constexpr std::string_view writingFileLine = "writing the file back to the disk!\n";
constexpr std::string_view sendingReplyLine =
    "sending '%v' (using reply SURB) over the mix network...\n";
constexpr std::string_view receivedLine = "received %v from the mix network!\n";

constexpr std::string_view unexpectedSurbText = "did not expect a replySURB!";

// The line with its "%v" replaced by `value`, byte for byte.
std::string formatLine(std::string_view line, std::string_view value) {
    const std::size_t placeholder = line.find("%v");
    std::string formatted(line.substr(0, placeholder));
    formatted += value;
    formatted += line.substr(placeholder + 2);
    return formatted;
}

void print(std::string_view line) {
    platform::writeStandardOutput(line);
}

// The file round trip on an open connection whose own address is known.
void sendFileWithReply(platform::WebSocket& conn, std::string_view selfAddress) {
    // The file is held once: the send request is its head followed by the file's bytes, handed
    // to the connection as two pieces. Once sent, the file's memory takes the response.
    platform::Buffer readData = platform::readFile(inputFileName);
    {
        const std::string sendRequestHead =
            protocol::makeSendRequestHead(selfAddress, readData.size(), true);
        const std::array<std::string_view, 2> sendRequest{sendRequestHead, readData.view()};
        print(sendingFileLine);
        platform::sendBinary(conn, sendRequest);
    }

    print(waitingLine);
    const platform::Buffer fileResponse = platform::receiveMessage(conn, std::move(readData));
    const protocol::Received received = protocol::parseReceived(fileResponse.view());
    const std::string_view fileData = received.message;
    const std::string_view replySURB = received.replySURB.value_or(std::string_view{});

    print(writingFileLine);
    platform::writeFile(outputFileName, fileData);

    const std::string replyRequest = protocol::makeReplyRequest(replyMessage, replySURB);
    print(formatLine(sendingReplyLine, replyMessage));
    platform::sendBinary(conn, replyRequest);

    print(waitingLine);
    const platform::Buffer replyResponse = platform::receiveMessage(conn);
    const protocol::Received reply = protocol::parseReceived(replyResponse.view());
    if (reply.replySURB) platform::fail(unexpectedSurbText);
    const std::string_view receivedMessage = reply.message;
    print(formatLine(receivedLine, receivedMessage));
}

void sendBinaryWithReply() {
    // The connection's destructor closes it on every way out, before any failure is reported.
    platform::WebSocket conn = platform::openWebSocket(localClientHost, localClientPort);
    platform::sendBinary(conn, protocol::selfAddressRequest);
    const platform::Buffer receivedResponse = platform::receiveMessage(conn);
    const std::string_view selfAddress =
        protocol::parseSelfAddressResponse(receivedResponse.view());
    sendFileWithReply(conn, selfAddress);
}

} // namespace

int main() {
    try {
        // Before anything opens a descriptor: a closed standard stream must not lend its
        // number to the connection.
        platform::openClosedStandardStreams();
        sendBinaryWithReply();
    } catch (const platform::Failure& failure) {
        platform::writeFailureReport(failure);
        return 2;
    } catch (const std::exception& unexpected) {
        // Only the standard library's own failures (an allocation, say) arrive here; they
        // end the run the same way, without the stack of where they were raised.
        platform::writeFailureReport(platform::Failure(unexpected.what(), {}));
        return 2;
    }
    return 0;
}
