// Bytes from the operating system's cryptographic random source: addresses, SURBs, the seed
// of a run that names none.
#pragma once

#include <cstddef>
#include <string>

namespace localclient {

std::string randomBytes(std::size_t count);

} // namespace localclient
