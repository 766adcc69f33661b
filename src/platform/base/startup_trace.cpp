/*
 * Prints a timestamped startup step to standard error, but only when the trace variable is set.
 */
#include "platform/base/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quorvane_desktop::platform {

void trace_startup(const char* step) noexcept
{
    static const bool enabled = std::getenv("QUORVANE_DESKTOP_TRACE_STARTUP") != nullptr;
    if (!enabled)
        return;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are joined into one nanosecond count: 3 s and 5 ns give 3000000005.
    std::fprintf(
        stderr, "quorvane-trace %lld %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, step);
}

} // namespace quorvane_desktop::platform
