#include "platform/threads/main_thread.h"

#include <cstdio>
#include <glib.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop::platform {

namespace {

std::thread::id g_main_thread_id;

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
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, heap, destroy_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void fatal(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    _exit(1);
}

} // namespace quorvane_desktop::platform
