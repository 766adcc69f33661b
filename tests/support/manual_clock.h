#pragma once

#include "platform/threads/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace quorvane_desktop::testkit {

// A clock that moves only when the test moves it. Sleepers wake when the time they wait for is reached or their
// token is stopped; the test can wait until someone sleeps before it moves the time, so that no step is lost.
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

    // Waits (in real time, up to a limit) until someone sleeps, then moves the time on; false when nobody slept.
    bool advance_when_asleep(
        std::chrono::steady_clock::duration step, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return waiting(); }))
            return false;
        m_now += step;
        m_changed.notify_all();
        return true;
    }

    // Whether someone sleeps now, after waiting up to limit for it.
    bool someone_asleep(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return waiting(); });
    }

private:
    // Someone sleeps towards a time still to come (one whose time came may not have woken yet).
    bool waiting() const { return !m_wakes.empty() && *m_wakes.rbegin() > m_now; }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    time_point m_now {};
    std::multiset<time_point> m_wakes;
};

} // namespace quorvane_desktop::testkit
