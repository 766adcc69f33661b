#pragma once

#include "platform/base/result.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane_desktop::platform {

// count bytes from the system's random source (getrandom), or the source's error text.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

} // namespace quorvane_desktop::platform
