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
// Each map has its own lock, and the two are never held together; the places lock is the one held while
// "places.json" is rewritten, so that the file never goes back to an older set.
class Suite {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::windows::Suite";

    // Without places_path (no per-user data folder) places live for the run only. places_on_disk is the text the
    // file held when places were read from it.
    explicit Suite(bool suite, std::filesystem::path root = {},
        std::optional<std::filesystem::path> places_path = std::nullopt, Places places = {},
        std::optional<std::string> places_on_disk = std::nullopt);

    // Whether this is the suite edition at all.
    bool is_suite() const { return m_suite; }
    const std::filesystem::path& root() const { return m_root; }
    const std::optional<std::filesystem::path>& places_path() const { return m_places_path; }
    // A copy of every app's place.
    Places places() const;

    // The number of the next app window: one counter for every app, never reused.
    std::uint32_t take_number() { return m_next.fetch_add(1); }
    // Winds the counter to number, so that a test can make a label that is taken.
    void number_next(std::uint32_t number) { m_next = number; }

    // The paths a window was opened with, kept until its page takes them or the window goes.
    void hold_paths(const std::string& label, std::vector<std::string> paths);
    std::vector<std::string> take_paths(std::string_view label);
    void drop_paths(std::string_view label);
    bool holds_paths(std::string_view label) const;

    friend std::optional<Place> stored_place(Suite& suite, std::string_view app_id);
    friend void keep_place(Suite& suite, const std::string& app_id, const Place& place);
    friend void save_place(Suite& suite, const std::string& app_id, const Place& place);

private:
    const bool m_suite;
    const std::filesystem::path m_root;
    const std::optional<std::filesystem::path> m_places_path;

    mutable std::mutex m_pending_mutex;
    // Window label to the paths it was opened with.
    std::map<std::string, std::vector<std::string>, std::less<>> m_pending_paths;

    mutable std::mutex m_places_mutex;
    // App id to its place.
    Places m_places;
    // The text "places.json" held when it was last read or written, so that a save that would write the same
    // bytes again is skipped.
    std::optional<std::string> m_places_on_disk;

    std::atomic<std::uint32_t> m_next { 1 };
};

} // namespace quorvane_desktop::windows
