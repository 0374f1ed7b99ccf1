// The control API's requests as they arrive: any bytes, parsed as the control server parses
// them (Beast, the same limits, the head checked whole before its body) and, when they make a
// request, served by the resources over a fake network under both clocks. Every answer is a
// status the API gives, with a JSON body (or one of the run's page's files, to a GET of it); a
// refusal ({"error": TEXT}, 4xx) changes nothing; a stream of the events (GET /events)
// changes nothing either.
#include "fuzz/check.hpp"
#include "fuzz/targets.hpp"
#include "localclient/control_api.hpp"
#include "localclient/control_http.hpp"
#include "localclient/viewer_files.hpp"
#include "tests/support/fake_steering.hpp"

#include <boost/beast/http/parser.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace fuzz {

int controlRequest(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    const std::string copy(bytesOf(data, size));
    http::request_parser<http::string_body> parser;
    localclient::limitControlParser(parser);
        boost::system::error_code ec;
    std::size_t used = 0;
    std::size_t head = 0;
    while (used < copy.size() && !parser.is_done()) {
        const bool headDone = parser.is_header_done();
        const std::size_t n =
            parser.put(boost::asio::buffer(copy.data() + used, copy.size() - used), ec);
        if (!headDone) head += n;
        if (ec == http::error::need_more) break;
        if (ec || n == 0) return 0; // answered 4xx by the server, and closed
        used += n;
        // The head, once whole, is checked before the body is read.
        if (!headDone && parser.is_header_done()) {
            if (const auto refused = localclient::refusedHead(parser.get().base(), head)) {
                FUZZ_EXPECT(refused->status == 400 || refused->status == 431 ||
                            refused->status == 501);
                FUZZ_EXPECT(head > localclient::controlHeadLimit || refused->status != 431);
                const auto json = nlohmann::json::parse(refused->body, nullptr, false);
                FUZZ_EXPECT(json.is_object() && json.contains("error"));
                return 0; // and closed
            }
            FUZZ_EXPECT(head <= localclient::controlHeadLimit);
        }
    }
    if (!parser.is_done()) return 0; // the server waits for the rest, under its time limit
    const auto& message = parser.get();
    const auto request = localclient::controlRequestOf(message);
    for (const bool manual : {false, true}) {
        testing_support::FakeSteering steering;
        steering.manualClock = manual;
        const auto result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
        if (const auto* wait = std::get_if<localclient::AwaitQuiet>(&result)) {
            FUZZ_EXPECT(wait->timeout.count() >= 0 &&
                        wait->timeout <= localclient::maxQuietTimeout);
            FUZZ_EXPECT(steering.calls().empty());
            continue;
        }
        // GET /events: a stream from some line, changing nothing.
        if (std::holds_alternative<localclient::StreamEvents>(result)) {
            FUZZ_EXPECT(message.method() == http::verb::get);
            FUZZ_EXPECT(steering.calls().empty());
            continue;
        }
        const auto& answer = std::get<localclient::ControlAnswer>(result);
        // The run's page: one of its files as compiled in, for a GET, changing nothing.
        if (!answer.contentType.empty()) {
            const auto path = request.target.substr(0, request.target.find('?'));
            const auto* file = localclient::viewerFile(path);
            FUZZ_EXPECT(answer.status == 200 && file != nullptr && answer.body == file->body &&
                        answer.contentType == file->contentType);
            FUZZ_EXPECT(message.method() == http::verb::get && steering.calls().empty());
            continue;
        }
        FUZZ_EXPECT(answer.status == 200 || answer.status == 400 || answer.status == 403 ||
                    answer.status == 404 || answer.status == 405 || answer.status == 409 ||
                    answer.status == 415);
        const auto json = nlohmann::json::parse(answer.body, nullptr, false);
        FUZZ_EXPECT(!json.is_discarded());
        if (answer.status == 200) {
            FUZZ_EXPECT(steering.calls().size() <= 1);
            continue;
        }
        FUZZ_EXPECT(steering.calls().empty());
        FUZZ_EXPECT(json.is_object() && json.size() == 1 && json.contains("error") &&
                    json["error"].is_string());
        FUZZ_EXPECT((answer.status == 405) == !answer.allow.empty());
    }
    return 0;
}

} // namespace fuzz
