/*
 * Turns window geometry into stored places and back, and keeps the suite's per-app places in
 * memory and in "places.json". place_of and window_place build a Place from a window, dividing its
 * physical content size by the scale factor. parse_places reads the file into a map, and
 * places_json writes the map back in the same five-key form. load_suite reads the file once and
 * passes both the map and the raw text to Suite, so save_place can skip a write whose bytes would
 * match. Every use of the places map takes the suite's places lock, and the pending-paths map uses
 * its own lock.
 */
#include "windows/places.h"

#include "platform/fs/own_file.h"
#include "platform/json/json.h"
#include "windows/page_policies.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorvane_desktop::windows {

namespace json = platform::json;

namespace {

// Truncates toward zero, then clamps, so a negative physical size gives 0; for example, 1919
// physical at scale 2.0 gives 959.
std::uint32_t logical_length(int physical, double scale)
{
    const double length = std::trunc(double(physical) / scale);
    // The clamp is done in double before the cast, because converting an out-of-range double to
    // uint32 would be undefined.
    return std::uint32_t(std::clamp(length, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

const platform::Monitor* monitor_of(const Place& place, std::span<const platform::Monitor> monitors)
{
    return first_monitor_showing(place.x, place.y, place.w, place.h, monitors);
}

// Every slot must be non-null and in the order x, y, w, h, maximized. Each integer must fit its
// own type, so a negative w or h rejects the place.
std::optional<Place> place_from(const std::array<const json::Value*, 5>& fields)
{
    auto x = json::integer_in_range<std::int32_t>(*fields[0]);
    auto y = json::integer_in_range<std::int32_t>(*fields[1]);
    auto w = json::integer_in_range<std::uint32_t>(*fields[2]);
    auto h = json::integer_in_range<std::uint32_t>(*fields[3]);
    if (!x || !y || !w || !h || !fields[4]->is_boolean())
        return std::nullopt;
    return Place { *x, *y, *w, *h, fields[4]->as_boolean() };
}

// Accepts either an array of exactly five values or an object holding the five keys.
std::optional<Place> place_from(const json::Value& value)
{
    std::array<const json::Value*, 5> fields {};
    if (value.is_array()) {
        const auto& items = value.as_array();
        if (items.size() != fields.size())
            return std::nullopt;
        for (std::size_t i = 0; i < fields.size(); ++i)
            fields[i] = &items[i];
        return place_from(fields);
    }
    if (!value.is_object())
        return std::nullopt;
    constexpr std::array<std::string_view, 5> keys { "x", "y", "w", "h", "maximized" };
    // Unknown keys are skipped, so extra members do not reject an otherwise complete place.
    for (const auto& [key, member] : value.as_object()) {
        const auto at = std::ranges::find(keys, key);
        if (at == keys.end())
            continue;
        auto& field = fields[std::size_t(at - keys.begin())];
        // A key seen twice rejects the place instead of letting one value silently win.
        if (field)
            return std::nullopt;
        field = &member;
    }
    // A missing key leaves its slot null, which rejects the place.
    if (std::ranges::find(fields, nullptr) != fields.end())
        return std::nullopt;
    return place_from(fields);
}

} // namespace

std::optional<Place> place_of(bool maximized, std::optional<platform::Position> outer_position,
    std::optional<platform::Size> inner_size, double scale)
{
    if (!outer_position || !inner_size)
        return std::nullopt;
    // A scale that is zero, negative, NaN or infinite falls back to 1; NaN fails the scale > 0
    // test.
    if (!(scale > 0) || !std::isfinite(scale))
        scale = 1.0;
    return Place { outer_position->x, outer_position->y, logical_length(inner_size->width, scale),
        logical_length(inner_size->height, scale), maximized };
}

std::optional<Place> window_place(const platform::WebviewWindow& window)
{
    return place_of(window.is_maximized(), window.outer_position(), window.inner_size(), window.scale_factor());
}

std::optional<Place> place_if_on_screen(const std::optional<Place>& place, std::span<const platform::Monitor> monitors)
{
    if (!place || !monitor_of(*place, monitors))
        return std::nullopt;
    return place;
}

platform::Position logical_position(const Place& place, std::span<const platform::Monitor> monitors)
{
    const platform::Monitor* monitor = monitor_of(place, monitors);
    // Monitor scales below 1 count as 1, and with no monitor showing the place the corner is kept
    // unchanged. With integer division, x 2561 on scale 2 gives 1280.
    const int scale = monitor ? std::max(1, monitor->scale) : 1;
    return { place.x / scale, place.y / scale };
}

Places parse_places(std::string_view text)
{
    const auto document = json::parse_strict(text);
    if (!document || !document->is_object())
        return {};
    Places places;
    for (const auto& [app_id, value] : document->as_object()) {
        auto place = place_from(value);
        // One bad entry discards the whole map, not only that entry.
        if (!place)
            return {};
        places.insert_or_assign(app_id, *place);
    }
    return places;
}

Places read_places(const std::filesystem::path& file)
{
    const auto text = platform::read_own_file(file, places_file_limit);
    return text ? parse_places(*text) : Places {};
}

std::shared_ptr<Suite> load_suite(bool suite, std::filesystem::path root, std::filesystem::path places_file)
{
    // The text is kept even when it fails to parse, so the next save compares against it, finds it
    // different and rewrites the file.
    auto text = platform::read_own_file(places_file, places_file_limit);
    auto places = text ? parse_places(*text) : Places {};
    return std::make_shared<Suite>(suite, std::move(root), std::move(places_file), std::move(places), std::move(text));
}

std::string places_json(const Places& places)
{
    std::string text = "{";
    for (const auto& [app_id, place] : places) {
        // The text starts as "{" with size 1, so a comma goes in only before the second and later
        // entries.
        if (text.size() > 1)
            text += ',';
        text += platform::json_quote(app_id);
        text += ":{\"x\":" + std::to_string(place.x) + ",\"y\":" + std::to_string(place.y)
            + ",\"w\":" + std::to_string(place.w) + ",\"h\":" + std::to_string(place.h)
            + ",\"maximized\":" + (place.maximized ? "true" : "false") + "}";
    }
    // An empty map gives "{}".
    return text + "}";
}

std::optional<Place> stored_place(Suite& suite, std::string_view app_id)
{
    const std::lock_guard lock(suite.m_places_mutex);
    if (auto it = suite.m_places.find(app_id); it != suite.m_places.end())
        return it->second;
    return std::nullopt;
}

void keep_place(Suite& suite, const std::string& app_id, const Place& place)
{
    const std::lock_guard lock(suite.m_places_mutex);
    suite.m_places.insert_or_assign(app_id, place);
}

void save_place(Suite& suite, const std::string& app_id, const Place& place)
{
    const std::lock_guard lock(suite.m_places_mutex);
    suite.m_places.insert_or_assign(app_id, place);
    if (!suite.m_places_path)
        return;
    // A window's close saves twice, mostly with the same place; the file is not rewritten for nothing.
    std::string text = places_json(suite.m_places);
    // A failed write leaves m_places_on_disk unchanged, so the next save compares against the old
    // text and tries the write again.
    if (text == suite.m_places_on_disk)
        return;
    if (platform::write_own_file(*suite.m_places_path, text))
        suite.m_places_on_disk = std::move(text);
}

Suite::Suite(bool suite, std::filesystem::path root, std::optional<std::filesystem::path> places_path, Places places,
    std::optional<std::string> places_on_disk)
    : m_suite(suite)
    , m_root(std::move(root))
    , m_places_path(std::move(places_path))
    , m_places(std::move(places))
    , m_places_on_disk(std::move(places_on_disk))
{
}

Places Suite::places() const
{
    const std::lock_guard lock(m_places_mutex);
    return m_places;
}

void Suite::hold_paths(const std::string& label, std::vector<std::string> paths)
{
    const std::lock_guard lock(m_pending_mutex);
    m_pending_paths.insert_or_assign(label, std::move(paths));
}

std::vector<std::string> Suite::take_paths(std::string_view label)
{
    const std::lock_guard lock(m_pending_mutex);
    auto it = m_pending_paths.find(label);
    if (it == m_pending_paths.end())
        return {};
    // The paths are moved out before the entry is erased, so they are handed over once and a
    // second take returns an empty vector.
    auto paths = std::move(it->second);
    m_pending_paths.erase(it);
    return paths;
}

void Suite::drop_paths(std::string_view label)
{
    const std::lock_guard lock(m_pending_mutex);
    // Dropping a label that holds no paths does nothing.
    if (auto it = m_pending_paths.find(label); it != m_pending_paths.end())
        m_pending_paths.erase(it);
}

bool Suite::holds_paths(std::string_view label) const
{
    const std::lock_guard lock(m_pending_mutex);
    return m_pending_paths.find(label) != m_pending_paths.end();
}

} // namespace quorvane_desktop::windows
