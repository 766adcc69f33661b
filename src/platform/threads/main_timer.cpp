#include "platform/threads/main_timer.h"

#include "platform/threads/main_thread.h"

#include <glib.h>

namespace quorvane_desktop::platform {

MainLoopTimer::~MainLoopTimer()
{
    cancel();
}

void MainLoopTimer::restart(std::chrono::milliseconds delay, std::function<void()> fire)
{
    assert_main_thread();
    cancel();
    m_fire = std::move(fire);
    m_source = g_timeout_add(guint(delay.count()), on_timeout, this);
}

void MainLoopTimer::cancel()
{
    if (m_source)
        g_source_remove(m_source);
    m_source = 0;
}

int MainLoopTimer::on_timeout(void* self) noexcept
{
    auto* timer = static_cast<MainLoopTimer*>(self);
    timer->m_source = 0;
    auto fire = std::move(timer->m_fire);
    timer->m_fire = nullptr;
    if (fire)
        fire();
    return G_SOURCE_REMOVE;
}

} // namespace quorvane_desktop::platform
