#pragma once

#include "platform/base/result.h"
#include "platform/json/json.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {

// The shell's own small files ("grants.json", ".window-state.json"). Whatever sits in their place, a pipe or a
// link planted there, must neither hang the shell nor redirect what it reads or writes.

// The whole file when it is a regular file whose own name is not a link and it holds at most most bytes; none
// otherwise. Never waits for a writer.
std::optional<std::string> read_own_file(
    const std::filesystem::path& file, std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

// The file parsed by the strict reader with its depth limit; none when it cannot be read or parsed.
std::optional<json::Value> read_own_json(const std::filesystem::path& file);

// Replaces the file with text: a new file under an unpredictable name in the same folder, created exclusively,
// synced, and renamed over the file, so that a crash leaves the old content or the new one and a link in the
// file's place is replaced rather than written through. Missing folders are created first.
Result<void> write_own_file(const std::filesystem::path& file, std::string_view text);

} // namespace quorvane_desktop::platform
