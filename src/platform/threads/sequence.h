#pragma once

#include "platform/base/gobject.h"

#include <functional>
#include <mutex>
#include <thread>

namespace quorvane_desktop::platform {

// A thread of its own that runs the loop of a main context of its own, pushed as that thread's default: what
// belongs to the sequence is touched only there, and others post to it. Its owner stops it from another thread.
class Sequence {
public:
    Sequence();
    // Stops unless stopped already.
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    GMainContext* context() const { return m_context.get(); }
    bool runs_here() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Queues fn on the sequence, in the order posted; false once the sequence stops, and fn is dropped unrun.
    bool post(std::function<void()> fn);

    // Runs what was posted before, then ends the thread and joins it. Any thread but the sequence's own.
    void stop();

private:
    void run();

    GRef<GMainContext> m_context;
    GRef<GMainLoop> m_loop;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quorvane_desktop::platform
