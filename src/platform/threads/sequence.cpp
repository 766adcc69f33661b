/*
 * Runs a private GLib main context on a thread of its own. The constructor makes the context and
 * loop and starts the thread. post() attaches idle sources to that context under the mutex. stop()
 * queues a quit, shuts off posting and joins the thread.
 */
#include "platform/threads/sequence.h"

#include "platform/base/gobject.h"
#include "platform/threads/main_thread.h"

#include <glib.h>

namespace quorvane_desktop::platform {

namespace {

gboolean run_posted(gpointer data) noexcept
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) noexcept
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

// Members are built in declaration order and m_thread is declared last, so the context and loop
// exist before the thread calls run().
Sequence::Sequence()
    : m_context(GRef<GMainContext>::adopt(g_main_context_new()))
    , m_loop(GRef<GMainLoop>::adopt(g_main_loop_new(m_context.get(), FALSE)))
    , m_thread([this] { run(); })
{
}

Sequence::~Sequence()
{
    stop();
}

bool Sequence::post(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return false;
    const auto source = GRef<GSource>::adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    // The idle source holds the heap copy of fn, and destroy_posted frees it whether or not it
    // ran.
    g_source_set_callback(source.get(), run_posted, new std::function<void()>(std::move(fn)), destroy_posted);
    g_source_attach(source.get(), m_context.get());
    return true;
}

void Sequence::stop()
{
    // A second stop, such as the destructor after an explicit stop, finds the thread already
    // joined and returns.
    if (!m_thread.joinable())
        return;
    if (runs_here())
        fatal("a sequence cannot stop itself");
    // The quit is posted before m_stopping is set, because post refuses everything once stopping
    // is true.
    post([this] { g_main_loop_quit(m_loop.get()); });
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_thread.join();
}

void Sequence::run()
{
    g_main_context_push_thread_default(m_context.get());
    g_main_loop_run(m_loop.get());
    // What was posted before the stop still runs; nothing can be posted any more.
    while (g_main_context_iteration(m_context.get(), FALSE)) { }
    g_main_context_pop_thread_default(m_context.get());
}

} // namespace quorvane_desktop::platform
