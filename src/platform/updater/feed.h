#pragma once

#include "platform/base/result.h"
#include "platform/updater/version.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform::updater {

// The feed's name for the packages that this build runs, such as "linux-x86_64".
std::string_view platform_key();

// What the feed offers this platform.
struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    // The whole minisign signature file of the package.
    std::string signature;
    std::uint64_t size = 0;
};

// The most bytes of a feed that are read, and of a package that a feed may promise.
inline constexpr std::size_t max_feed_bytes = 1 << 20;
inline constexpr std::uint64_t max_package_bytes = std::uint64_t(1) << 30;

// Reads a feed: {"version", "notes", "pub_date", "platforms": {key: {"url", "signature", "size"}}}. Gives the
// release when its version is newer than current, none when it is the same or older; an error text for a feed that
// is no such JSON, whose version is no semantic version, or that offers a newer version without a usable package
// for platform.
Result<std::optional<Release>> read_feed(std::string_view text, const Version& current, std::string_view platform);

} // namespace quorvane_desktop::platform::updater
