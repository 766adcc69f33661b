#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane_desktop::updates {

struct Feed {
    std::string endpoint;
    std::string pubkey;
    bool automatic = false;
};

// The update feed from "shell.json", the stored automatic-update choice and the busy flag of a running check.
struct Updates {
    static constexpr std::string_view type_name = "quorvane_desktop::updates::Updates";

    std::optional<Feed> feed;
    std::optional<std::filesystem::path> prefs_path;

    std::mutex prefs_mutex;
    std::optional<bool> stored_auto;
};

} // namespace quorvane_desktop::updates
