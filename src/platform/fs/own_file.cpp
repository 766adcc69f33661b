/*
 * Reads and replaces the shell's own files through descriptors that refuse a link as the final
 * name and never block on a pipe. Reading opens the file, tests it and bounds its size before
 * reading it. Writing goes through an exclusively created temporary in the same folder, which is
 * synced and then renamed over the target. The folder is synced afterwards when it could be opened
 * for reading.
 */
#include "platform/fs/own_file.h"

#include "platform/base/unique_fd.h"
#include "platform/fs/read_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

namespace quorvane_desktop::platform {

namespace fs = std::filesystem;

namespace {

std::string failed(const fs::path& file, int errno_value)
{
    return "cannot write " + file.string() + ": " + std::strerror(errno_value);
}

std::string unpredictable_suffix()
{
    std::array<std::uint8_t, 8> random {};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // The exclusive create keeps even a guessable name safe; the randomness only keeps others from occupying it.
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Only as many bytes as tv_nsec holds are copied; any remaining bytes stay zero.
        std::memcpy(random.data(), &now.tv_nsec, std::min(random.size(), sizeof now.tv_nsec));
    }
    // Eight bytes give sixteen lowercase hex digits; for example, byte 0x3a adds "3a".
    constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (const std::uint8_t byte : random) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    return suffix;
}

} // namespace

std::optional<std::string> read_own_file(const fs::path& file, std::uint64_t most)
{
    // O_NOFOLLOW makes the open fail when the name itself is a link, and O_NONBLOCK keeps the open
    // from waiting on a pipe. fstat then rejects anything that is not a regular file.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) > most)
        return std::nullopt;
    // The size from fstat only sizes the first buffer; the limit is checked again on what was
    // actually read.
    auto content = read_to_end(fd.get(), static_cast<std::uint64_t>(info.st_size));
    // The file may have grown between the test and the read.
    if (!content || content->size() > most)
        return std::nullopt;
    return std::move(*content);
}

std::optional<json::Value> read_own_json(const fs::path& file)
{
    const auto text = read_own_file(file);
    if (!text)
        return std::nullopt;
    auto document = json::parse_strict(*text);
    if (!document)
        return std::nullopt;
    return std::move(*document);
}

Result<void> write_own_file(const fs::path& file, std::string_view text)
{
    // A bare name such as "grants.json" has no parent, so the current folder is used.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ignored;
    // A failure here is not reported by itself; it shows up when the folder is opened just below.
    fs::create_directories(folder, ignored);
    // Readable where the system allows, so that the rename can be synced; a folder that can only be written and
    // searched is still written into.
    bool syncable = true;
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd && errno == EACCES) {
        syncable = false;
        // An O_PATH descriptor can serve as the base for openat and renameat, but not for fsync,
        // which is why syncable is cleared.
        folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!folder_fd)
        return failure(failed(file, errno));

    const std::string name = file.filename().string();
    std::string temporary;
    UniqueFd fd;
    // Up to eight names are tried. Only an existing name (EEXIST) leads to another try; any other
    // error ends the loop and keeps its errno for the message.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temporary = "." + name + "." + unpredictable_suffix() + ".tmp";
        fd.reset(
            ::openat(folder_fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
        return failure(failed(file, errno));

    // A write call that wrote nothing without reporting an error is treated as EIO.
    int error = write_all(fd.get(), text.data(), text.size());
    if (error == wrote_nothing)
        error = EIO;
    // Syncing before the rename ensures the target name never points at data that is not yet on
    // disk.
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    fd.reset();
    if (error == 0 && ::renameat(folder_fd.get(), temporary.c_str(), folder_fd.get(), name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(folder_fd.get(), temporary.c_str(), 0);
        return failure(failed(file, error));
    }
    // Syncing the folder makes the rename itself durable. Its result is ignored, because the new
    // file is already in place.
    if (syncable)
        (void)::fsync(folder_fd.get());
    return {};
}

} // namespace quorvane_desktop::platform
