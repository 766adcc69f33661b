#include "platform/threads/runtime.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace quorvane_desktop {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, StopsWhileItsJobsHandOnWork)
{
    // Jobs that are still running when the runtime goes hand on more work. Whether that work comes before the stop
    // (and runs) or after it (and is dropped) depends on timing; either way every thread is joined and the runtime
    // goes without ending the process.
    std::atomic<int> started = 0;
    std::atomic<int> handed_on = 0;
    {
        auto runtime = std::make_unique<platform::Runtime>(2, 8);
        for (int i = 0; i < 4; ++i) {
            runtime->spawn_blocking([&, r = runtime.get()] {
                ++started;
                std::this_thread::sleep_for(50ms);
                r->spawn_blocking([&] { ++handed_on; });
                r->spawn([&] { ++handed_on; });
            });
        }
        while (started < 4)
            std::this_thread::sleep_for(1ms);
        runtime.reset();
    }
    EXPECT_EQ(started, 4);
    const int after_stop = handed_on;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handed_on, after_stop);
}

} // namespace
} // namespace quorvane_desktop
