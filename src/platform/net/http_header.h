#pragma once

#include <string>

namespace quorvane_desktop::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

} // namespace quorvane_desktop::platform
