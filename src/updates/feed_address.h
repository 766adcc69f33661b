#pragma once

#include <string_view>

namespace quorvane_desktop::updates {

// Whether an address that begins with "https://" parses as an absolute URL the way the URL Standard parses it:
// a host that is not empty, a valid domain or IP address, and a port of at most 65535.
bool is_valid_feed_address(std::string_view address);

} // namespace quorvane_desktop::updates
