#pragma once

#include "platform/base/ascii.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

// The first header of that name, compared without regard to ASCII case as HTTP names are; null when none is.
inline const HttpHeader* header_named(const std::vector<HttpHeader>& headers, std::string_view name)
{
    auto it = std::find_if(headers.begin(), headers.end(),
        [name](const HttpHeader& header) { return equal_ignoring_ascii_case(header.name, name); });
    return it == headers.end() ? nullptr : &*it;
}

} // namespace quorvane_desktop::platform
