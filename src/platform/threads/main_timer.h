#pragma once

#include <chrono>
#include <functional>

namespace quorvane_desktop::platform {

// A one-shot timer of the main loop that a restart pushes back, so a burst of events ends in one call. Main thread.
class MainLoopTimer {
public:
    MainLoopTimer() = default;
    ~MainLoopTimer();
    MainLoopTimer(const MainLoopTimer&) = delete;
    MainLoopTimer& operator=(const MainLoopTimer&) = delete;

    // Forgets a pending call and calls fire once delay has passed without another restart.
    void restart(std::chrono::milliseconds delay, std::function<void()> fire);
    void cancel();
    bool pending() const { return m_source != 0; }

private:
    static int on_timeout(void* self) noexcept;
    unsigned m_source = 0;
    std::function<void()> m_fire;
};

} // namespace quorvane_desktop::platform
