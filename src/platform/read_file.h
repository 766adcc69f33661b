#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane_desktop::platform {

// Reads a whole regular file, or gives none. The file is opened without blocking and tested first, since a path
// may name (or have been replaced by) a pipe or a device, and opening a pipe would wait for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

} // namespace quorvane_desktop::platform
