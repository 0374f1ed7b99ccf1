// JSON as localclient writes it, by hand and fast: the events' lines and the control API's
// answers. A string is written with its quotes, control bytes and invalid UTF-8 escaped; a
// field is appended as `,"name":value`, so a line or an object is built front to back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

void appendJsonString(std::string& out, std::string_view text);
void appendNumber(std::string& out, std::uint64_t number);
void appendField(std::string& out, std::string_view name, std::string_view text);
void appendField(std::string& out, std::string_view name, std::uint64_t number);
void appendRaw(std::string& out, std::string_view name, std::string_view json);
// ["a","b"]: the texts as an array of strings.
std::string jsonStringArray(std::vector<std::string> const& texts);
// Milliseconds to the microsecond, as JSON: 106.631.
std::string jsonMilliseconds(std::chrono::nanoseconds delay);

} // namespace localclient
