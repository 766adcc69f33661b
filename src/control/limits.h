#pragma once

#include <chrono>

namespace quorvane_desktop::control {

// How long a relay waits for the hub page in this build: 120 s as shipped. The test build links a short one of its
// own, so that an end-to-end case can see the limit run out in the real executable.
std::chrono::milliseconds relay_limit_of_build();

} // namespace quorvane_desktop::control
