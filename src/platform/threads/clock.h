#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

typedef struct _GMainContext GMainContext;

namespace quorvane_desktop::platform {

// One pending call of a clock's timer. Cancelling it, or dropping the handle, means the call never comes; do
// either on the thread that runs the timer's context, where the call itself runs, so that the two cannot cross.
class Timer {
public:
    struct State;

    Timer() = default;
    explicit Timer(std::shared_ptr<State> state);
    ~Timer();
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    // Armed, and neither called nor cancelled yet.
    bool pending() const;

private:
    std::shared_ptr<State> m_state;
};

// The time source of every rule that waits for time to pass: the real steady clock, or a test's own that moves
// only when the test moves it, so that a rule of minutes is tried in milliseconds, exactly at its edge.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits until the clock shows until, or less when stop is stopped; false when it was stopped.
    virtual bool sleep_until(time_point until, std::stop_token stop) = 0;
    bool sleep_for(duration span, std::stop_token stop) { return sleep_until(now() + span, stop); }

    // Calls fire on the loop of context (the default main context for none) once delay has passed on this clock.
    // Any thread; the call and a cancel belong to the context's thread.
    Timer call_after(GMainContext* context, duration delay, std::function<void()> fire);

    // The steady clock; a sleep on it ends at once when its token is stopped.
    static Clock& steady();

protected:
    // Makes state's call come once the clock shows deadline, through fire_now on its context.
    virtual void arm(std::shared_ptr<Timer::State> state, time_point deadline) = 0;
    // Queues the timer's call on its context; it runs there unless it was cancelled meanwhile.
    static void fire_soon(const std::shared_ptr<Timer::State>& state);
    static bool cancelled(const Timer::State& state);
};

} // namespace quorvane_desktop::platform
