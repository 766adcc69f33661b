#include "platform/runtime.h"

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
    // Jobs that are still running when the runtime goes hand on more work; that work is dropped, every thread is
    // joined, and nothing runs after the runtime is gone.
    std::atomic<int> started = 0;
    std::atomic<int> ran_late = 0;
    {
        auto runtime = std::make_unique<platform::Runtime>(2, 8);
        for (int i = 0; i < 4; ++i) {
            runtime->spawn_blocking([&, r = runtime.get()] {
                ++started;
                std::this_thread::sleep_for(50ms);
                r->spawn_blocking([&] { ++ran_late; });
                r->spawn([&] { ++ran_late; });
            });
        }
        while (started < 4)
            std::this_thread::sleep_for(1ms);
        runtime.reset();
    }
    EXPECT_EQ(started, 4);
    EXPECT_EQ(ran_late, 0);
}

} // namespace
} // namespace quorvane_desktop
