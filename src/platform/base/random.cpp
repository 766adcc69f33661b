/*
 * Fills a buffer of the requested size from getrandom. A call interrupted by a signal is retried
 * and a short read continues where it stopped. Any other error returns its strerror text.
 */
#include "platform/base/random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace quorvane_desktop::platform {

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(std::strerror(errno));
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace quorvane_desktop::platform
