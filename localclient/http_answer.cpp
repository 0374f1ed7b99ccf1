#include "localclient/http_answer.hpp"

namespace localclient {

std::string httpErrorAnswer(int status, std::string const& statusText, std::string const& reason) {
    std::string const body = "localclient: " + reason + "\n";
    std::string answer = "HTTP/1.1 " + std::to_string(status);
    answer += " " + statusText;
    answer += "\r\nServer: localclient\r\nContent-Type: text/plain\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace localclient
