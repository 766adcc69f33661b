// A web-process module for the bridge benchmark only: window.__qvBenchFill(bytes) times a plain memset of freshly
// mapped memory in the web process, the floor that any copy into fresh page memory there is compared with.

#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <webkit2/webkit-web-extension.h>

namespace {

double fill_fresh(double bytes) noexcept
{
    auto size = static_cast<std::size_t>(bytes);
    auto start = std::chrono::steady_clock::now();
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return -1;
    std::memset(memory, 1, size);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    munmap(memory, size);
    return ms;
}

void on_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) noexcept
{
    if (!webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function(
        context, "__qvBenchFill", G_CALLBACK(fill_fresh), nullptr, nullptr, G_TYPE_DOUBLE, 1, G_TYPE_DOUBLE);
    jsc_context_set_value(context, "__qvBenchFill", function);
    g_object_unref(function);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*)
{
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_cleared), nullptr);
}
