#pragma once

// Descriptor helpers for every layer, the web-process extension included, so this stays header-only and depends on
// nothing but the C library.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace quorvane_desktop::platform {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// What write_all gives when a write call wrote nothing (the system reported no error for it).
inline constexpr int wrote_nothing = -1;

namespace detail {

// Makes write_call(at, size) (a write of the bytes at at, returning what write(2) does) until every byte is written.
template <class WriteCall> int write_all_with(const void* data, std::size_t size, WriteCall write_call)
{
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = write_call(at, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return wrote_nothing;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace detail

// Writes every byte, retrying calls interrupted by a signal. Returns 0, the errno of the call that failed, or
// wrote_nothing.
inline int write_all(int fd, const void* data, std::size_t size)
{
    return detail::write_all_with(
        data, size, [fd](const std::uint8_t* at, std::size_t left) { return ::write(fd, at, left); });
}

// The same at offset on, leaving the descriptor's own offset where it is.
inline int write_all_at(int fd, const void* data, std::size_t size, off_t offset)
{
    const auto* start = static_cast<const std::uint8_t*>(data);
    return detail::write_all_with(data, size, [fd, start, offset](const std::uint8_t* at, std::size_t left) {
        return ::pwrite(fd, at, left, offset + static_cast<off_t>(at - start));
    });
}

// Reads exactly size bytes from offset on, retrying interrupted calls; false when the file ends first or a read
// fails. The descriptor's own offset stays where it is.
inline bool read_exactly_at(int fd, void* data, std::size_t size, off_t offset)
{
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::pread(fd, at, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// The same from offset 0 on.
inline bool read_exactly(int fd, void* data, std::size_t size)
{
    return read_exactly_at(fd, data, size, 0);
}

} // namespace quorvane_desktop::platform
