// The control endpoint of the test build alone, which the unit and integration tests do not link: a relay gives up
// after three seconds instead of two minutes, so that the end-to-end case sees the real executable's limit run out.
#include "control/limits.h"

namespace quorvane_desktop::control {

std::chrono::milliseconds relay_limit_of_build()
{
    return std::chrono::seconds(3);
}

} // namespace quorvane_desktop::control
