/*
 * Reads descriptors to their end into one string, and opens paths for reading only when they name
 * regular files. read_regular_file combines the open, the test and the read. OpenedFile lets a
 * caller use the descriptor between opening and reading.
 */
#include "platform/fs/read_file.h"

#include "platform/base/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::platform {

tl::expected<std::string, int> read_to_end(int fd, std::uint64_t size_hint)
{
    constexpr std::size_t chunk = std::size_t { 16 } * 1024;
    // Retries reads interrupted by a signal. A negative count leaves errno set for the caller to
    // return.
    const auto read_some = [fd](char* buffer, std::size_t size) {
        ssize_t count = 0;
        do {
            count = ::read(fd, buffer, size);
        } while (count < 0 && errno == EINTR);
        return count;
    };
    try {
        // The buffer starts at the hint, or at 16 KiB without one, and is cut down to the bytes
        // read at the end.
        std::string bytes(size_hint > 0 ? size_hint : chunk, '\0');
        std::size_t used = 0;
        for (;;) {
            if (used < bytes.size()) {
                const ssize_t count = read_some(bytes.data() + used, bytes.size() - used);
                if (count < 0)
                    return tl::unexpected(errno);
                if (count == 0)
                    break;
                used += static_cast<std::size_t>(count);
                continue;
            }
            // A full buffer may already hold the whole file: grow it only when the file turns out longer.
            std::array<char, chunk> probe {};
            // Example: with a hint of 100 and a 150-byte file, the first read fills 100 bytes and
            // the probe gets 50. The buffer grows to 200, the next read returns 0, and the result
            // is cut to 150. With a 100-byte file the probe returns 0 and the buffer never grows.
            const ssize_t count = read_some(probe.data(), probe.size());
            if (count < 0)
                return tl::unexpected(errno);
            if (count == 0)
                break;
            bytes.resize(std::max(bytes.size() * 2, used + static_cast<std::size_t>(count)));
            std::memcpy(bytes.data() + used, probe.data(), static_cast<std::size_t>(count));
            used += static_cast<std::size_t>(count);
        }
        bytes.resize(used);
        return bytes;
    } catch (const std::bad_alloc&) {
        // Both the first allocation, sized by the hint, and any later growth end up here.
        return tl::unexpected(ENOMEM);
    }
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file)
{
    auto opened = open_regular_file(file);
    if (!opened)
        return std::nullopt;
    return read_opened_file(*opened);
}

std::optional<std::string> read_opened_file(const OpenedFile& file)
{
    auto content = read_to_end(file.fd.get(), file.size);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

std::optional<OpenedFile> open_regular_file(const std::filesystem::path& file)
{
    // Unlike read_own_file, this open follows a link in the final name.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The size is taken at open time; read_opened_file uses it only as a buffer hint.
    return OpenedFile { std::move(fd), static_cast<std::uint64_t>(info.st_size) };
}

} // namespace quorvane_desktop::platform
