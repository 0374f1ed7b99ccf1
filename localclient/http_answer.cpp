#include "localclient/http_answer.hpp"

namespace localclient {

std::string httpErrorAnswer(int status, std::string const& statusText, std::string const& reason) {
    std::string answer = "HTTP/1.1 " + std::to_string(status);
    answer += " " + statusText;
    answer += "\r\nServer: localclient";
    // An informational answer is a head alone (the client waits for another answer after it,
    // which never comes); 204 and 304 are never followed by a body, nor say its length.
    if (status >= 100 && status < 200) return answer + "\r\n\r\n";
    if (status == 204 || status == 304) return answer + "\r\nConnection: close\r\n\r\n";
    std::string const body = "localclient: " + reason + "\n";
    answer += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace localclient
