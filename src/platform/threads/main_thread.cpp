#include "platform/threads/main_thread.h"

#include "platform/base/gobject.h"

#include <cstdio>
#include <glib.h>
#include <memory>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quorvane_desktop::platform {

namespace {

// GLib hands a posted closure to the main thread under locks of its own that ThreadSanitizer does not see; the hand-
// over is told to it here, so that what the closure carries counts as passed on rather than raced for.
void handed_over(void* closure) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(closure);
#else
    (void)closure;
#endif
}

void taken_over(void* closure) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(closure);
#else
    (void)closure;
#endif
}

std::thread::id g_main_thread_id;

gboolean run_posted(gpointer data) noexcept
{
    taken_over(data);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) noexcept
{
    taken_over(data);
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void init_main_thread()
{
    g_main_thread_id = std::this_thread::get_id();
}

bool is_main_thread()
{
    return std::this_thread::get_id() == g_main_thread_id;
}

void assert_main_thread()
{
    if (!is_main_thread())
        fatal("called off the main thread");
}

void post_to_main(std::function<void()> fn)
{
    auto* heap = new std::function<void()>(std::move(fn));
    handed_over(heap);
    const auto source = GRef<GSource>::adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_posted, heap, destroy_posted);
    g_source_attach(source.get(), g_main_context_default());
}

void fatal(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    _exit(1);
}

} // namespace quorvane_desktop::platform
