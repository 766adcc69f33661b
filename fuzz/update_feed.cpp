// The update feed and the versions in it. The input's first line is the running version, the rest the feed. A
// release that is offered is newer than the running version, comes over https and promises a size in bounds.
#include "platform/updater/feed.h"
#include "platform/updater/version.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = std::min(input.find('\n'), input.size());
    const std::string_view first = input.substr(0, newline);
    const std::string_view feed = input.substr(std::min(input.size(), newline + 1));

    const auto version = parse_version(first);
    if (version && (*version <=> *version) != 0)
        std::abort();
    const Version current = version.value_or(*parse_version("0.4.0"));
    auto release = read_feed(feed, current, platform_key());
    if (release && *release) {
        const auto offered = parse_version((*release)->version);
        if (!offered || *offered <= current || !(*release)->url.starts_with("https://") || (*release)->size == 0
            || (*release)->size > max_package_bytes)
            std::abort();
    }
    return 0;
}
