#include "platform/threads/main_thread.h"
#include "platform/threads/main_timer.h"
#include "support/manual_clock.h"

#include <chrono>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvane_desktop::platform {
namespace {

using namespace std::chrono_literals;

// Runs everything the default main context has queued, so that every call a clock step made due has had its turn.
void drain_main_context()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

class MainTimer : public ::testing::Test {
protected:
    void SetUp() override { init_main_thread(); }
    testkit::ManualClock clock;
};

TEST_F(MainTimer, ABurstOfRestartsEndsInOneCallOfTheLastOneExactlyAtItsDelay)
{
    constexpr auto delay = 700ms;
    MainLoopTimer timer(clock);
    std::vector<int> fired;
    for (int i = 0; i < 5; ++i) {
        timer.restart(delay, [&, i] { fired.push_back(i); });
        EXPECT_TRUE(timer.pending());
        clock.advance(delay / 2);
        drain_main_context();
    }
    EXPECT_TRUE(fired.empty());
    clock.advance(delay / 2 - 1ms);
    drain_main_context();
    EXPECT_TRUE(fired.empty());
    clock.advance(1ms);
    drain_main_context();
    EXPECT_EQ(fired, std::vector<int> { 4 });
    EXPECT_FALSE(timer.pending());
}

TEST_F(MainTimer, ACancelledOrDestroyedTimerNeverCalls)
{
    int fired = 0;
    MainLoopTimer cancelled(clock);
    cancelled.restart(5ms, [&] { ++fired; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    {
        MainLoopTimer gone(clock);
        gone.restart(5ms, [&] { ++fired; });
    }
    clock.advance(1s);
    drain_main_context();
    EXPECT_EQ(fired, 0);
}

TEST_F(MainTimer, ACallThatRestartsTheTimerIsCalledAgain)
{
    // A rule that schedules its next turn from inside its call: the new turn must not be lost with the old one.
    MainLoopTimer timer(clock);
    int fired = 0;
    std::function<void()> again = [&] {
        if (++fired < 3)
            timer.restart(2ms, again);
    };
    timer.restart(2ms, again);
    for (int i = 0; i < 5; ++i) {
        clock.advance(2ms);
        drain_main_context();
    }
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer.pending());
}

TEST_F(MainTimer, OnTheSteadyClockACallComesOnceItsTimeHasPassed)
{
    // The shipped clock's one promise: never early. How late is the machine's business.
    MainLoopTimer timer;
    const auto due = Clock::steady().now() + 20ms;
    bool early = true;
    timer.restart(20ms, [&] { early = Clock::steady().now() < due; });
    while (timer.pending())
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(early);
}

TEST(SteadyClock, ASleepEndsWhenItsTokenIsStopped)
{
    // An hour's sleep that only the stop can end, on a thread of its own; it tells that it was stopped.
    std::stop_source stop;
    std::optional<bool> slept_through;
    std::thread sleeper([&] { slept_through = Clock::steady().sleep_for(1h, stop.get_token()); });
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(slept_through, false);
}

TEST(ClockTimer, ATimerOfAnotherContextIsCalledOnThatContextsThread)
{
    testkit::ManualClock clock;
    GMainContext* context = g_main_context_new();
    std::thread::id ran_on;
    bool done = false;
    std::thread loop([&] {
        g_main_context_push_thread_default(context);
        auto timer = clock.call_after(context, 120s, [&] {
            ran_on = std::this_thread::get_id();
            done = true;
        });
        while (!done)
            g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
    });
    ASSERT_TRUE(clock.next_timer());
    EXPECT_EQ(*clock.next_timer(), clock.now() + 120s);
    clock.advance(120s);
    loop.join();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(clock.next_timer(0ms));
    g_main_context_unref(context);
}

} // namespace
} // namespace quorvane_desktop::platform
