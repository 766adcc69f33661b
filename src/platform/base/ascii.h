#pragma once

// ASCII text helpers for protocol names (methods, header names, hosts): they change and compare the 26 letters only,
// whatever the locale, and leave every other byte as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {

constexpr bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alphanumeric(char c)
{
    return is_ascii_alpha(c) || is_ascii_digit(c);
}

constexpr char to_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
constexpr char to_ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

inline std::string to_ascii_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return to_ascii_lower(c); });
    return text;
}

inline std::string to_ascii_upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return to_ascii_upper(c); });
    return text;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return to_ascii_lower(x) == to_ascii_lower(y);
    });
}

inline bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle)
{
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char x, char y) {
        return to_ascii_lower(x) == to_ascii_lower(y);
    }) != text.end();
}

} // namespace quorvane_desktop::platform
