#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_desktop {

// The "updates" section of "shell.json": the update feed and the default of the automatic check.
struct UpdateConfig {
    std::string endpoint;
    std::string pubkey;
    bool automatic = false; // "auto" in the file

    bool operator==(const UpdateConfig&) const = default;
};

// The settings of "shell.json"; every member is optional in the file and defaults as below.
struct ShellConfig {
    static constexpr std::string_view type_name = "quorvane_desktop::ShellConfig";
    std::string app;
    std::string name;
    std::string version;
    std::map<std::string, std::string> headers; // a name given twice keeps its last value
    bool suite = false;
    std::optional<bool> account; // sign-in is on unless this is false
    std::optional<UpdateConfig> updates;

    bool operator==(const ShellConfig&) const = default;
};

// Reads one JSON document: an object of the members above, or an array of them in that order. Anything else,
// a member of the wrong type, or a member given twice (outside "headers") is an error.
Result<ShellConfig> parse_shell_config(std::string_view text);

// A file that is missing, unreadable or malformed gives the defaults, without any report.
ShellConfig read_shell_config(const std::filesystem::path& file);

// A field name is a non-empty token; a field value holds no control character but horizontal tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// The configured headers that are valid HTTP fields, in ascending byte order of the names.
std::vector<std::pair<std::string, std::string>> site_headers(const ShellConfig& config);

// The script every page window runs first: window.__qvShellFlags with the booleans account and suite.
struct ShellFlags {
    static constexpr std::string_view type_name = "quorvane_desktop::ShellFlags";
    std::string script;
};

ShellFlags make_shell_flags(const ShellConfig& config);

} // namespace quorvane_desktop
