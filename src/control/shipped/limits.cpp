/*
 * Returns relay_limit unchanged as this build's time limit for relays.
 */
#include "control/limits.h"

#include "control/control.h"

namespace quorvane_desktop::control {

std::chrono::milliseconds relay_limit_of_build()
{
    return relay_limit;
}

} // namespace quorvane_desktop::control
