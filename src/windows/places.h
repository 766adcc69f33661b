#pragma once

#include "platform/ui/monitors.h"
#include "platform/ui/webview_window.h"
#include "windows/suite.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_desktop::windows {

// A place from what the window tells: the content's physical size is divided by the scale factor (1 when the
// factor is not known) and clamped to the unsigned 32-bit range. None without a position or a size.
std::optional<Place> place_of(bool maximized, std::optional<platform::Position> outer_position,
    std::optional<platform::Size> inner_size, double scale);

// The window's current place, or none when its position or size cannot be read.
std::optional<Place> window_place(const platform::WebviewWindow& window);

// The place when it shows at least 64 pixels across and 32 down on one of the monitors, else none.
std::optional<Place> place_if_on_screen(const std::optional<Place>& place, std::span<const platform::Monitor> monitors);

// Where a window goes back to, in the logical pixels a window is built with: the place's corner divided by the scale
// of the first monitor it shows on.
platform::Position logical_position(const Place& place, std::span<const platform::Monitor> monitors);

// "places.json" as read: an object from app id to place (an object of the five keys, or an array of the five values
// in order). Any fault anywhere gives an empty map.
Places parse_places(std::string_view text);
// A file larger than this is malformed, so that a huge file neither delays the first window nor is carried along.
inline constexpr std::uint64_t places_file_limit = 1024 * 1024;
Places read_places(const std::filesystem::path& file);
// A suite whose places are read from the file there, and whose saves rewrite it.
std::shared_ptr<Suite> load_suite(bool suite, std::filesystem::path root, std::filesystem::path places_file);
// Compact, each place's keys in the order x, y, w, h, maximized.
std::string places_json(const Places& places);

// The place stored for the app, if any.
std::optional<Place> stored_place(Suite& suite, std::string_view app_id);
// Stores the place under the app id, in memory only.
void keep_place(Suite& suite, const std::string& app_id, const Place& place);

// Stores the place under the app id and rewrites "places.json" whole, when there is one and its text changes; a
// write that fails is tried again with the whole map at the next save. The places lock is held throughout, so saves
// never interleave.
void save_place(Suite& suite, const std::string& app_id, const Place& place);

} // namespace quorvane_desktop::windows
