#pragma once

#include <chrono>
#include <stop_token>

namespace quorvane_desktop::platform {

// The time source of rules that wait for time to pass: the real steady clock, or a test's own, so that a rule of
// minutes is tried in milliseconds.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits until the clock shows until, or less when stop is stopped; false when it was stopped.
    virtual bool sleep_until(time_point until, std::stop_token stop) = 0;

    // The steady clock; a sleep on it ends at once when its token is stopped.
    static Clock& steady();
};

} // namespace quorvane_desktop::platform
