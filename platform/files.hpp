// Whole-file reading and writing with the system's error texts, as in
// "open dummy_file: no such file or directory".
#pragma once

#include "buffer.hpp"

#include <string_view>

namespace platform {

// Reads the file until end of file, whatever size it claims, so pipes and /proc files work.
Buffer readFile(const char* name);

// Creates the file (0644 less the umask) or truncates it, writes every byte and closes it.
void writeFile(const char* name, std::string_view bytes);

// Writes `bytes` to standard output in one write (repeated only after a partial one). A failed
// write is ignored; a pipe whose reader has gone raises SIGPIPE as usual.
void writeStandardOutput(std::string_view bytes);

} // namespace platform
