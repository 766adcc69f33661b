#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::windows {

// Where an app's window last was: the frame's corner in physical pixels, the content's size in logical pixels.
struct Place {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool maximized = false;

    bool operator==(const Place&) const = default;
};

using Places = std::map<std::string, Place, std::less<>>;

// The suite edition's windows: app folder, remembered places and the paths each app window was opened with.
// Each map has its own lock, and the two are never held together.
struct Suite {
    static constexpr std::string_view type_name = "quorvane_desktop::windows::Suite";

    std::filesystem::path root;
    // "places.json"; none without a per-user data folder, and then places live for the run only.
    std::optional<std::filesystem::path> places_path;

    std::mutex pending_mutex;
    // Window label to the paths it was opened with, until its page takes them or the window goes.
    std::map<std::string, std::vector<std::string>, std::less<>> pending_paths;

    std::mutex places_mutex;
    // App id to its place.
    Places places;
    // The text "places.json" held when it was last read or written, so that a save that would write the same
    // bytes again is skipped. Guarded by places_mutex.
    std::optional<std::string> places_on_disk;

    // The number of the next app window: one counter for every app, never reused.
    std::atomic<std::uint32_t> next { 1 };
    // Whether this is the suite edition at all.
    bool suite = false;
};

} // namespace quorvane_desktop::windows
