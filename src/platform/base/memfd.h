#pragma once

// Memory files for every layer: the bridge's two halves pass their messages in them and the cloud proxy writes its
// replies into one. The web-process extension includes this too, so it stays header-only and depends on nothing but
// the C library.

#include "platform/base/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quorvane_desktop::platform {

// Seals a memory file so that nobody can change, grow or cut it afterwards. No writable mapping of it may remain.
inline bool seal_memfd(int fd)
{
    // Sealing against writes fails with EBUSY while the kernel still holds a passing extra reference to a page of
    // the file; that clears within moments, so a few tries keep a save from failing for no reason.
    int sealed = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        sealed = fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        if (sealed == 0 || errno != EBUSY)
            break;
        usleep(1000);
    }
    return sealed == 0;
}

// An unsealed memory file of size bytes with all of its pages already in place.
inline std::optional<UniqueFd> sized_memfd(const char* name, std::size_t size)
{
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0)
        return std::nullopt;
    // Reserving the whole file first is several times faster than having each written page allocated alone.
    if (size > 0 && fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0
        && ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return std::nullopt;
    return fd;
}

// A memory file holding a copy of size bytes, sealed.
inline std::optional<UniqueFd> sealed_memfd(const char* name, const std::uint8_t* data, std::size_t size)
{
    auto fd = sized_memfd(name, size);
    if (!fd || (size > 0 && write_all(fd->get(), data, size) != 0) || !seal_memfd(fd->get()))
        return std::nullopt;
    return fd;
}

} // namespace quorvane_desktop::platform
