/*
 * Restarts the main-loop timer by asking the clock for a new one-shot call and storing it in place
 * of the old timer.
 */
#include "platform/threads/main_timer.h"

#include "platform/threads/main_thread.h"

namespace quorvane_desktop::platform {

void MainLoopTimer::restart(Clock::duration delay, std::function<void()> fire)
{
    assert_main_thread();
    m_timer = m_clock.call_after(nullptr, delay, std::move(fire));
}

} // namespace quorvane_desktop::platform
