/*
 * Checks a condition again and again until it holds or the timeout passes. Between checks it turns
 * the default GLib main context when this thread can acquire it, and sleeps otherwise.
 */
#include "support/wait.h"

#include <algorithm>
#include <glib.h>
#include <thread>

namespace quorvane_desktop::testkit {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // A test thread that does not own the default context (another thread turns it) only looks again.
    const bool owner = g_main_context_acquire(nullptr);
    auto every = 1ms;
    bool held = cond();
    while (!held && std::chrono::steady_clock::now() < end) {
        if (owner) {
            // The self-removing timeout bounds the blocking iteration by the current gap. It is
            // destroyed afterwards because another event may have ended the iteration first.
            GSource* tick = g_timeout_source_new(guint(every.count()));
            g_source_set_callback(
                tick, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, nullptr);
            g_main_context_iteration(nullptr, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        } else {
            std::this_thread::sleep_for(every);
        }
        // Gaps run 1, 2, 4, 8, 16 and 32 ms, then 50 ms for every later check.
        every = std::min<std::chrono::milliseconds>(every * 2, 50ms);
        held = cond();
    }
    if (owner)
        g_main_context_release(nullptr);
    return held;
}

} // namespace quorvane_desktop::testkit
