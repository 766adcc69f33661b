#pragma once

#include "platform/base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quorvane_desktop::platform {

// Reads from the descriptor's current offset to its end, retrying interrupted calls; size_hint only sizes the first
// buffer. The error is the errno of the failing read, or ENOMEM when the bytes do not fit in memory.
tl::expected<std::string, int> read_to_end(int fd, std::uint64_t size_hint = 0);

// Reads a whole regular file, or gives none. The file is opened without blocking and tested first, since a path
// may name (or have been replaced by) a pipe or a device, and opening a pipe would wait for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// A regular file opened for reading, as read_regular_file opens it, with the size it had when opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& file);

// The rest of an opened file, from where its descriptor stands.
std::optional<std::string> read_opened_file(const OpenedFile& file);

} // namespace quorvane_desktop::platform
