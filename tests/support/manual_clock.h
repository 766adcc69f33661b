#pragma once

#include "platform/threads/clock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace quorvane_desktop::testkit {

// A clock that moves only when the test moves it. Sleepers wake when the time they wait for is reached or their
// token is stopped; timers are queued on their contexts as the time passes theirs, earliest first. The test can
// wait until someone sleeps or a timer is armed before it moves the time, so that no step is lost.
class ManualClock final : public platform::Clock {
public:
    time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    bool sleep_until(time_point until, std::stop_token stop) override
    {
        std::unique_lock lock(m_mutex);
        const auto entry = m_wakes.insert(until);
        m_changed.notify_all();
        m_changed.wait(lock, stop, [&] { return m_now >= until; });
        m_wakes.erase(entry);
        m_changed.notify_all();
        return !stop.stop_requested();
    }

    // Moves the time on by step: sleepers whose time came wake, and timers whose time came are queued.
    void advance(duration step)
    {
        std::unique_lock lock(m_mutex);
        m_now += step;
        auto due = take_due();
        lock.unlock();
        m_changed.notify_all();
        for (auto& timer : due)
            fire_soon(timer);
    }

    // Waits (in real time, up to a limit) until someone sleeps, then moves the time on; false when nobody slept.
    bool advance_when_asleep(duration step, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, limit, [&] { return sleeping(); }))
                return false;
        }
        advance(step);
        return true;
    }

    // Whether someone sleeps now, after waiting up to limit for it.
    bool someone_asleep(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return sleeping(); });
    }

    // The earliest time someone sleeps towards, after waiting up to limit for someone to sleep.
    std::optional<time_point> next_wake(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return sleeping(); }))
            return std::nullopt;
        return *m_wakes.upper_bound(m_now);
    }

    // The earliest time a live timer waits for, after waiting up to limit for one to be armed.
    std::optional<time_point> next_timer(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return earliest_live().has_value(); });
        return earliest_live();
    }

protected:
    void arm(std::shared_ptr<platform::Timer::State> state, time_point deadline) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (deadline > m_now) {
                m_timers.emplace(deadline, state);
                state = nullptr;
            }
        }
        m_changed.notify_all();
        if (state)
            fire_soon(state);
    }

private:
    // Someone sleeps towards a time still to come (one whose time came may not have woken yet).
    bool sleeping() const { return !m_wakes.empty() && *m_wakes.rbegin() > m_now; }

    std::vector<std::shared_ptr<platform::Timer::State>> take_due()
    {
        std::vector<std::shared_ptr<platform::Timer::State>> due;
        auto end = m_timers.upper_bound(m_now);
        for (auto it = m_timers.begin(); it != end; ++it) {
            if (auto state = it->second.lock())
                due.push_back(std::move(state));
        }
        m_timers.erase(m_timers.begin(), end);
        return due;
    }

    std::optional<time_point> earliest_live() const
    {
        for (const auto& [deadline, timer] : m_timers) {
            auto state = timer.lock();
            if (state && !cancelled(*state))
                return deadline;
        }
        return std::nullopt;
    }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    time_point m_now {};
    std::multiset<time_point> m_wakes;
    std::multimap<time_point, std::weak_ptr<platform::Timer::State>> m_timers;
};

} // namespace quorvane_desktop::testkit
