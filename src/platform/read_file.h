#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quorvane_desktop::platform {

// Reads from the descriptor's current offset to its end, retrying interrupted calls; size_hint only sizes the first
// buffer. The error is the errno of the failing read, or ENOMEM when the bytes do not fit in memory.
tl::expected<std::string, int> read_all(int fd, std::uint64_t size_hint = 0);

// Reads a whole regular file, or gives none. The file is opened without blocking and tested first, since a path
// may name (or have been replaced by) a pipe or a device, and opening a pipe would wait for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

} // namespace quorvane_desktop::platform
