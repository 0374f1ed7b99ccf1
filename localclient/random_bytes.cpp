/*
 * Fills a string with getrandom until it has the full count, and throws rather than return fewer.
 */
#include "localclient/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace localclient {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        auto const n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // A call may give fewer bytes than asked; the next one continues after them.
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace localclient
