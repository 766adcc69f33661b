#pragma once

#include "platform/threads/clock.h"

#include <chrono>
#include <functional>

namespace quorvane_desktop::platform {

// A one-shot timer of the main loop that a restart pushes back, so a burst of events ends in one call. Main thread.
class MainLoopTimer {
public:
    explicit MainLoopTimer(Clock& clock = Clock::steady())
        : m_clock(clock)
    {
    }
    MainLoopTimer(const MainLoopTimer&) = delete;
    MainLoopTimer& operator=(const MainLoopTimer&) = delete;

    // Forgets a pending call and calls fire once delay has passed on the clock without another restart.
    void restart(Clock::duration delay, std::function<void()> fire);
    void cancel() { m_timer.cancel(); }
    bool pending() const { return m_timer.pending(); }

private:
    Clock& m_clock;
    Timer m_timer;
};

} // namespace quorvane_desktop::platform
