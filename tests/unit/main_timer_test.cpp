#include "platform/threads/main_thread.h"
#include "platform/threads/main_timer.h"

#include <chrono>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quorvane_desktop::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the default main context for span, so that every timer due by then has had its turn.
void spin_for(std::chrono::milliseconds span)
{
    bool over = false;
    g_timeout_add(
        guint(span.count()),
        [](gpointer flag) noexcept -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over)
        g_main_context_iteration(nullptr, TRUE);
}

class MainTimer : public ::testing::Test {
protected:
    void SetUp() override { init_main_thread(); }
};

TEST_F(MainTimer, ABurstOfRestartsEndsInOneCallOfTheLastOneAfterItsDelay)
{
    // The loop turns between restarts, as it does between the moves of a drag; the delay leaves room for a busy
    // machine that holds the test back between two of them.
    constexpr auto delay = 200ms;
    MainLoopTimer timer;
    std::vector<int> fired;
    Clock::time_point last_restart;
    Clock::time_point fired_at;
    for (int i = 0; i < 5; ++i) {
        last_restart = Clock::now();
        timer.restart(delay, [&, i] {
            fired.push_back(i);
            fired_at = Clock::now();
        });
        EXPECT_TRUE(timer.pending());
        spin_for(5ms);
    }
    EXPECT_TRUE(fired.empty());
    spin_for(delay + 50ms);
    EXPECT_EQ(fired, std::vector<int> { 4 });
    EXPECT_GE(fired_at - last_restart, delay);
    EXPECT_FALSE(timer.pending());
}

TEST_F(MainTimer, ACancelledOrDestroyedTimerNeverCalls)
{
    int fired = 0;
    MainLoopTimer cancelled;
    cancelled.restart(5ms, [&] { ++fired; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    {
        MainLoopTimer gone;
        gone.restart(5ms, [&] { ++fired; });
    }
    spin_for(30ms);
    EXPECT_EQ(fired, 0);
}

TEST_F(MainTimer, ACallThatRestartsTheTimerIsCalledAgain)
{
    // A rule that schedules its next turn from inside its call: the new turn must not be lost with the old one.
    MainLoopTimer timer;
    int fired = 0;
    std::function<void()> again = [&] {
        if (++fired < 3)
            timer.restart(2ms, again);
    };
    timer.restart(2ms, again);
    spin_for(50ms);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer.pending());
}

} // namespace
} // namespace quorvane_desktop::platform
