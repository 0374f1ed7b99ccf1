// The events file as tests read it: its lines, and a field of one line as localclient writes it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

// The file's lines (none when it cannot be opened).
inline std::vector<std::string> readLines(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The value of a field as localclient writes it: a string's contents, or a number's digits.
inline std::string field(std::string const& line, std::string const& name) {
    auto const key = "\"" + name + "\":";
    auto at = line.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

} // namespace testing_support
