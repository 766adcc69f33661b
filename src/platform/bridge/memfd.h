#pragma once

// Small descriptor helpers shared by both halves of the bridge (the web-process extension includes this too, so it
// stays header-only and depends on nothing but the C library).

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quorvane_desktop::platform::bridge {

using platform::UniqueFd;

inline bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    return platform::write_all(fd, data, size) == 0;
}

// Reads exactly size bytes from offset 0.
inline bool read_all(int fd, std::uint8_t* data, std::size_t size)
{
    return platform::read_exactly(fd, data, size);
}

// A memory file holding a copy of size bytes, sealed so that nobody can change, grow or cut it afterwards.
inline std::optional<UniqueFd> sealed_memfd(const char* name, const std::uint8_t* data, std::size_t size)
{
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0)
        return std::nullopt;
    if (size > 0) {
        // Reserving the whole file first is several times faster than having each written page allocated alone.
        if (fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0
            && ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
            return std::nullopt;
        if (!write_all(fd.get(), data, size))
            return std::nullopt;
    }
    // Sealing against writes fails with EBUSY while the kernel still holds a passing extra reference to a page of
    // the file; that clears within moments, so a few tries keep a save from failing for no reason.
    int sealed = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        sealed = fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        if (sealed == 0 || errno != EBUSY)
            break;
        usleep(1000);
    }
    if (sealed != 0)
        return std::nullopt;
    return fd;
}

} // namespace quorvane_desktop::platform::bridge
