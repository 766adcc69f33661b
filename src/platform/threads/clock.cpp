#include "platform/threads/clock.h"

#include "platform/base/gobject.h"

#include <algorithm>
#include <condition_variable>
#include <glib.h>
#include <mutex>
#include <utility>

namespace quorvane_desktop::platform {

struct Timer::State {
    // Makes made call the timer on its context; the source holds a share of the state for as long as it exists.
    static void attach(const std::shared_ptr<State>& state, GSource* made)
    {
        g_source_set_callback(made, on_source, new std::shared_ptr<State>(state),
            [](gpointer data) noexcept { delete static_cast<std::shared_ptr<State>*>(data); });
        {
            std::lock_guard lock(state->source_mutex);
            state->source = GRef<GSource>::retain(made);
        }
        g_source_attach(made, state->context.get());
        g_source_unref(made);
    }

    static gboolean on_source(gpointer data) noexcept
    {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        if (!state.done.exchange(true)) {
            auto fire = std::move(state.fire);
            state.fire = nullptr;
            if (fire)
                fire();
        }
        return G_SOURCE_REMOVE;
    }

    void cancel()
    {
        done = true;
        GRef<GSource> armed;
        {
            std::lock_guard lock(source_mutex);
            armed = std::exchange(source, {});
        }
        if (armed)
            g_source_destroy(armed.get());
    }

    GRef<GMainContext> context;
    std::function<void()> fire;
    // Set on the context's thread by a cancel or by the call itself, and read there before the call.
    std::atomic<bool> done { false };
    // The source that will make the call once armed; a cancel destroys it, so that it never wakes the loop.
    std::mutex source_mutex;
    GRef<GSource> source;
};

Timer::Timer(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

Timer::~Timer()
{
    cancel();
}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void Timer::cancel()
{
    if (auto state = std::exchange(m_state, nullptr))
        state->cancel();
}

bool Timer::pending() const
{
    return m_state && !m_state->done.load();
}

Timer Clock::call_after(GMainContext* context, duration delay, std::function<void()> fire)
{
    auto state = std::make_shared<Timer::State>();
    state->context = GRef<GMainContext>::retain(context ? context : g_main_context_default());
    state->fire = std::move(fire);
    arm(state, now() + std::max(delay, duration::zero()));
    return Timer(std::move(state));
}

void Clock::fire_soon(const std::shared_ptr<Timer::State>& state)
{
    if (!state->done.load()) {
        // At a timeout's priority, as the steady clock's own timers run, not after everything else of the loop.
        GSource* soon = g_idle_source_new();
        g_source_set_priority(soon, G_PRIORITY_DEFAULT);
        Timer::State::attach(state, soon);
    }
}

bool Clock::cancelled(const Timer::State& state)
{
    return state.done.load();
}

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

protected:
    void arm(std::shared_ptr<Timer::State> state, time_point deadline) override
    {
        // Rounded up, so that the call never comes before its time.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        Timer::State::attach(state, g_timeout_source_new(guint(std::clamp<std::int64_t>(wait.count(), 0, G_MAXUINT))));
    }
};

} // namespace

Clock& Clock::steady()
{
    static SteadyClock clock;
    return clock;
}

} // namespace quorvane_desktop::platform
