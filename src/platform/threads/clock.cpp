#include "platform/threads/clock.h"

#include <condition_variable>
#include <mutex>

namespace quorvane_desktop::platform {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point until, std::stop_token stop) override
    {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_until(lock, stop, until, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

Clock& Clock::steady()
{
    static SteadyClock clock;
    return clock;
}

} // namespace quorvane_desktop::platform
