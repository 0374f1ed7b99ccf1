#include "localclient/control_http.hpp"

#include <string_view>

namespace localclient {

ControlRequest controlRequestOf(ControlHttpRequest const& message) {
    ControlRequest request;
    request.method =
        std::string_view(message.method_string().data(), message.method_string().size());
    request.target = std::string_view(message.target().data(), message.target().size());
    for (auto const& field : message)
        request.headers.emplace_back(
            std::string_view(field.name_string().data(), field.name_string().size()),
            std::string_view(field.value().data(), field.value().size()));
    request.body = message.body();
    return request;
}

} // namespace localclient
