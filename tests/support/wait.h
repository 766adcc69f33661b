#pragma once

#include <chrono>
#include <functional>

namespace quorvane_desktop::testkit {

using namespace std::chrono_literals;

// Turns the default main context until cond holds or timeout passes. The loop also wakes by itself, every few
// milliseconds at first and at most 50 ms apart later, so that a condition that changes off the loop (on another
// thread, in another process) is seen as well as one that an event of the loop changes. The one wait of every test
// layer: the timeout is the test's patience, never a bound on the shell's work.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);

} // namespace quorvane_desktop::testkit
