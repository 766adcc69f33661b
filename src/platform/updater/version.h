#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::platform::updater {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and build data after "+". Build data
// takes no part in ordering.
struct Version {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> prerelease;

    // Precedence as semantic versioning orders it: a pre-release comes before its release; numeric identifiers
    // compare as numbers and before alphanumeric ones; a longer list of equal identifiers comes later.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// None for a text that is no semantic version (leading zeros, empty identifiers, a "v" before it, blanks).
std::optional<Version> parse_version(std::string_view text);

} // namespace quorvane_desktop::platform::updater
