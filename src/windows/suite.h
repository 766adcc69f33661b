#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_desktop::windows {

// The suite edition's windows: app folder, remembered places and the paths each app window was opened with.
struct Suite {
    static constexpr std::string_view type_name = "quorvane_desktop::windows::Suite";

    std::filesystem::path root;
    std::optional<std::filesystem::path> places_path;
    bool enabled = false;

    std::mutex pending_mutex;
    std::map<std::string, std::vector<std::string>, std::less<>> pending_paths;
    std::atomic<std::uint64_t> next { 1 };
};

} // namespace quorvane_desktop::windows
