#pragma once

#include <stop_token>

namespace quorvane_desktop::platform {

// The stop token of the work that runs on this thread: the runtime's for its workers and blocking pool, a poller's
// own for a poller. Waits that may last (an HTTP transfer, a credential-store call, a dialog) end early once it is
// stopped, so whoever owns the thread can join it without waiting the wait out. A thread that nobody set one for
// gets a token that never stops.
std::stop_token this_thread_stop_token();

// Sets this thread's stop token for the guard's life, and puts the earlier one back after it.
class ScopedStopToken {
public:
    explicit ScopedStopToken(std::stop_token token);
    ~ScopedStopToken();
    ScopedStopToken(const ScopedStopToken&) = delete;
    ScopedStopToken& operator=(const ScopedStopToken&) = delete;

private:
    std::stop_token m_previous;
};

} // namespace quorvane_desktop::platform
