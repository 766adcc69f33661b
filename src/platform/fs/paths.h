#pragma once

#include <filesystem>
#include <optional>

namespace quorvane_desktop::platform::paths {

// The folder of the running executable, from /proc/self/exe.
std::optional<std::filesystem::path> executable_dir();
// The application's resource folder: "../lib/<product>" beside the executable's folder when it exists; in a
// development build the executable's own folder; else "/usr/lib/<product>".
std::optional<std::filesystem::path> resource_dir();
// The per-user data and configuration folders of the application (XDG folder + identifier).
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> user_cache_dir();
// Where the web-process extension module lies.
std::optional<std::filesystem::path> web_extensions_dir();

} // namespace quorvane_desktop::platform::paths
