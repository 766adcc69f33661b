#pragma once

// Small descriptor helpers shared by both halves of the bridge (the web-process extension includes this too, so it
// stays header-only and depends on nothing but the C library).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quorvane_desktop::platform::bridge {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

inline bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

inline bool read_all(int fd, std::uint8_t* data, std::size_t size)
{
    off_t offset = 0;
    while (size > 0) {
        ssize_t got = pread(fd, data, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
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
