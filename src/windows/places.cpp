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

std::uint32_t logical_length(int physical, double scale)
{
    const double length = std::trunc(double(physical) / scale);
    return std::uint32_t(std::clamp(length, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

const platform::Monitor* monitor_of(const Place& place, std::span<const platform::Monitor> monitors)
{
    return first_monitor_showing(place.x, place.y, place.w, place.h, monitors);
}

template <class T> std::optional<T> integer_of(const json::Value& value)
{
    using Limits = std::numeric_limits<T>;
    if (value.kind() == json::Value::Kind::Integer) {
        const std::int64_t n = value.as_integer();
        if (n < std::int64_t(Limits::min()) || (n >= 0 && std::uint64_t(n) > std::uint64_t(Limits::max())))
            return std::nullopt;
        return T(n);
    }
    if (value.kind() == json::Value::Kind::Unsigned) {
        const std::uint64_t n = value.as_unsigned();
        if (n > std::uint64_t(Limits::max()))
            return std::nullopt;
        return T(n);
    }
    return std::nullopt;
}

std::optional<Place> place_from(const std::array<const json::Value*, 5>& fields)
{
    auto x = integer_of<std::int32_t>(*fields[0]);
    auto y = integer_of<std::int32_t>(*fields[1]);
    auto w = integer_of<std::uint32_t>(*fields[2]);
    auto h = integer_of<std::uint32_t>(*fields[3]);
    if (!x || !y || !w || !h || !fields[4]->is_boolean())
        return std::nullopt;
    return Place { *x, *y, *w, *h, fields[4]->as_boolean() };
}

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
    for (const auto& [key, member] : value.as_object()) {
        const auto at = std::ranges::find(keys, key);
        if (at == keys.end())
            continue;
        auto& field = fields[std::size_t(at - keys.begin())];
        if (field)
            return std::nullopt;
        field = &member;
    }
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

void load_places(Suite& suite, const std::filesystem::path& file)
{
    auto text = platform::read_own_file(file, places_file_limit);
    const std::lock_guard lock(suite.places_mutex);
    suite.places_path = file;
    suite.places = text ? parse_places(*text) : Places {};
    suite.places_on_disk = std::move(text);
}

std::string places_json(const Places& places)
{
    std::string text = "{";
    for (const auto& [app_id, place] : places) {
        if (text.size() > 1)
            text += ',';
        text += json::quote(app_id);
        text += ":{\"x\":" + std::to_string(place.x) + ",\"y\":" + std::to_string(place.y)
            + ",\"w\":" + std::to_string(place.w) + ",\"h\":" + std::to_string(place.h)
            + ",\"maximized\":" + (place.maximized ? "true" : "false") + "}";
    }
    return text + "}";
}

std::optional<Place> stored_place(Suite& suite, std::string_view app_id)
{
    const std::lock_guard lock(suite.places_mutex);
    if (auto it = suite.places.find(app_id); it != suite.places.end())
        return it->second;
    return std::nullopt;
}

void keep_place(Suite& suite, const std::string& app_id, const Place& place)
{
    const std::lock_guard lock(suite.places_mutex);
    suite.places.insert_or_assign(app_id, place);
}

void save_place(Suite& suite, const std::string& app_id, const Place& place)
{
    const std::lock_guard lock(suite.places_mutex);
    suite.places.insert_or_assign(app_id, place);
    if (!suite.places_path)
        return;
    // A window's close saves twice, mostly with the same place; the file is not rewritten for nothing.
    std::string text = places_json(suite.places);
    if (text == suite.places_on_disk)
        return;
    if (platform::write_own_file(*suite.places_path, text))
        suite.places_on_disk = std::move(text);
}

} // namespace quorvane_desktop::windows
