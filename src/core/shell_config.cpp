/*
 * Reads shell.json into a ShellConfig with a strict JSON parser and a small record reader. The
 * record reader accepts either an object of named fields or a positional array, and hands each
 * field, by its index in a name table, to a typed reader. The first reader that fails stops the
 * whole parse. The file is turned into the valid HTTP headers and into the flags script that each
 * page runs; read_shell_config turns every failure into the defaults.
 */
#include "core/shell_config.h"

#include "platform/fs/read_file.h"
#include "platform/json/json.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop {

namespace {

namespace json = platform::json;
using json::Value;

using FieldReader = std::function<Result<void>(std::size_t field, const Value& value)>;

// A record is an object of named fields or an array of them in field order. Unknown names are skipped, a known
// name given twice is an error, and fields that are not given keep their defaults.
Result<void> read_record(const Value& value, std::string_view struct_name, std::span<const std::string_view> fields,
    const FieldReader& read_field)
{
    // In the array form, element i fills field i, so ["a","b"] sets only app and name. An array
    // longer than the table fails, and a shorter one leaves the trailing fields at their defaults.
    if (value.is_array()) {
        const auto& items = value.as_array();
        if (items.size() > fields.size())
            return failure(json::invalid_length(items.size(), "fewer elements in array"));
        for (std::size_t index = 0; index < items.size(); ++index) {
            if (auto read = read_field(index, items[index]); !read)
                return read;
        }
        return {};
    }
    if (!value.is_object())
        return failure(json::invalid_type(value, "struct " + std::string(struct_name)));

    // Seen is kept by field index, so a known name that appears twice fails. A repeated unknown
    // name is skipped without any check.
    std::vector<bool> seen(fields.size());
    for (const auto& [name, member] : value.as_object()) {
        const auto known = std::find(fields.begin(), fields.end(), name);
        if (known == fields.end())
            continue;
        const auto index = static_cast<std::size_t>(known - fields.begin());
        if (seen[index])
            return failure(json::duplicate_field(name));
        seen[index] = true;
        if (auto read = read_field(index, member); !read)
            return read;
    }
    return {};
}

Result<void> read_string(const Value& value, std::string& target)
{
    if (!value.is_string())
        return failure(json::invalid_type(value, "a string"));
    target = value.as_string();
    return {};
}

Result<void> read_boolean(const Value& value, bool& target)
{
    if (!value.is_boolean())
        return failure(json::invalid_type(value, "a boolean"));
    target = value.as_boolean();
    return {};
}

Result<void> read_optional_boolean(const Value& value, std::optional<bool>& target)
{
    // A null clears the optional, so "account": null acts as if the field were not given and
    // sign-in stays on.
    if (value.is_null()) {
        target.reset();
        return {};
    }
    bool flag = false;
    auto read = read_boolean(value, flag);
    if (read)
        target = flag;
    return read;
}

Result<void> read_headers(const Value& value, std::map<std::string, std::string>& target)
{
    if (!value.is_object())
        return failure(json::invalid_type(value, "a map"));
    // The headers are built in a local map, so the target changes only when every value is a
    // string; insert_or_assign keeps the last value of a repeated name.
    std::map<std::string, std::string> headers;
    for (const auto& [name, member] : value.as_object()) {
        std::string text;
        if (auto read = read_string(member, text); !read)
            return read;
        headers.insert_or_assign(name, std::move(text));
    }
    target = std::move(headers);
    return {};
}

constexpr std::string_view update_fields[] = { "endpoint", "pubkey", "auto" };

Result<void> read_updates(const Value& value, std::optional<UpdateConfig>& target)
{
    if (value.is_null()) {
        target.reset();
        return {};
    }
    UpdateConfig updates;
    // The indices follow update_fields, so the default branch is index 2, "auto".
    auto read = read_record(value, "UpdateConfig", update_fields, [&](std::size_t field, const Value& member) {
        switch (field) {
        case 0:
            return read_string(member, updates.endpoint);
        case 1:
            return read_string(member, updates.pubkey);
        default:
            return read_boolean(member, updates.automatic);
        }
    });
    // An "updates" object with no known members still gives an UpdateConfig with its defaults,
    // which is not the same as no updates section.
    if (read)
        target = std::move(updates);
    return read;
}

constexpr std::string_view shell_fields[] = { "app", "name", "version", "headers", "suite", "account", "updates" };

bool is_token_character(char c)
{
    // These are the token characters of HTTP field names: letters, digits and the listed symbols.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

Result<ShellConfig> parse_shell_config(std::string_view text)
{
    auto document = json::parse_strict(text);
    if (!document)
        return failure(document.error());

    ShellConfig config;
    // The indices follow shell_fields, so the default branch is index 6, "updates".
    auto read = read_record(*document, "ShellConfig", shell_fields, [&](std::size_t field, const Value& member) {
        switch (field) {
        case 0:
            return read_string(member, config.app);
        case 1:
            return read_string(member, config.name);
        case 2:
            return read_string(member, config.version);
        case 3:
            return read_headers(member, config.headers);
        case 4:
            return read_boolean(member, config.suite);
        case 5:
            return read_optional_boolean(member, config.account);
        default:
            return read_updates(member, config.updates);
        }
    });
    // A failure drops the partly filled config, so the fields read before the error are not kept.
    if (!read)
        return failure(read.error());
    return config;
}

ShellConfig read_shell_config(const std::filesystem::path& file)
{
    const auto text = platform::read_regular_file(file);
    if (!text)
        return {};
    return parse_shell_config(*text).value_or(ShellConfig {});
}

bool is_valid_header_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_character);
}

bool is_valid_header_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        // The cast makes bytes of 0x80 and above compare as large numbers, so UTF-8 text passes.
        // Only 0x00 to 0x1F other than tab, and 0x7F, are rejected.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

std::vector<std::pair<std::string, std::string>> site_headers(const ShellConfig& config)
{
    std::vector<std::pair<std::string, std::string>> headers;
    // The map keeps the names in order, so the result comes out sorted; pairs that fail either
    // check are dropped without a report.
    for (const auto& [name, value] : config.headers) {
        if (is_valid_header_name(name) && is_valid_header_value(value))
            headers.emplace_back(name, value);
    }
    return headers;
}

ShellFlags make_shell_flags(const ShellConfig& config)
{
    // An absent account counts as true. With suite true, the script is
    // "window.__qvShellFlags=Object.freeze({account:true,suite:true});".
    const bool account = config.account.value_or(true);
    return ShellFlags { std::string("window.__qvShellFlags=Object.freeze({account:") + (account ? "true" : "false")
        + ",suite:" + (config.suite ? "true" : "false") + "});" };
}

} // namespace quorvane_desktop
