/*
 * Parses semantic version texts and orders them by precedence. `parse_version` cuts off build data
 * at the first "+", then a pre-release at the first "-" of the rest, and demands exactly three
 * dot-separated numbers in what remains. `operator<=>` compares the three numbers, then the
 * pre-release lists identifier by identifier through `compare_identifiers`.
 */
#include "platform/updater/version.h"

#include "platform/base/ascii.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quorvane_desktop::platform::updater {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c); });
}

bool is_identifier(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alphanumeric(c) || c == '-'; });
}

std::optional<unsigned long long> number(std::string_view text)
{
    // "0" passes, while "01" is refused.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned long long value = 0;
    // A value beyond `unsigned long long`, such as a 25-digit number, fails here and yields none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part, which
// the callers' checks refuse.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Numbers compare by length, then text: "9" against "10" has length 1 < 2, so less. A number ranks
// below an alphanumeric identifier ("1" < "a"). Two alphanumeric identifiers compare bytewise
// ("alpha" < "beta").
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b)
{
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Both are free of leading zeros, so the longer one is the larger number.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

std::strong_ordering Version::operator<=>(const Version& other) const
{
    if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); order != 0)
        return order;
    // A version without a pre-release is the greater: 1.0.0 > 1.0.0-rc.1.
    if (prerelease.empty() || other.prerelease.empty()) {
        if (prerelease.empty() == other.prerelease.empty())
            return std::strong_ordering::equal;
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t shared = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t index = 0; index < shared; ++index) {
        if (auto order = compare_identifiers(prerelease[index], other.prerelease[index]); order != 0)
            return order;
    }
    // All shared identifiers are equal here, so 1.0.0-alpha < 1.0.0-alpha.1.
    return prerelease.size() <=> other.prerelease.size();
}

std::optional<Version> parse_version(std::string_view text)
{
    // Build data is cut off first, so a "-" inside it starts no pre-release: "1.0.0+build-5" has
    // none.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(part))
                return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view core = text;
    std::vector<std::string> prerelease;
    // Only the first "-" separates; later ones stay inside identifiers, so "1.0.0-rc-1" has the
    // single identifier "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        for (auto part : split(text.substr(dash + 1), '.')) {
            // Only all-digit identifiers are barred from leading zeros: "01" is refused, "0a"
            // passes.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0'))
                return std::nullopt;
            prerelease.emplace_back(part);
        }
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3)
        return std::nullopt;
    Version version;
    const auto major = number(numbers[0]);
    const auto minor = number(numbers[1]);
    const auto patch = number(numbers[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    version.prerelease = std::move(prerelease);
    return version;
}

} // namespace quorvane_desktop::platform::updater
