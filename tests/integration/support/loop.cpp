#include "integration/support/loop.h"

#include <glib.h>
#include <memory>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::testkit {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    bool timed_out = false;
    guint timer = g_timeout_add(
        guint(timeout.count()),
        [](gpointer flag) noexcept -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!cond() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    if (!timed_out)
        g_source_remove(timer);
    return cond();
}

namespace {

struct CallState {
    bool done = false;
    std::optional<std::string> result;
};

void on_called(GObject* view, GAsyncResult* async_result, gpointer data) noexcept
{
    auto* state = static_cast<CallState*>(data);
    GError* error = nullptr;
    JSCValue* value
        = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async_result, &error);
    if (value) {
        char* json = jsc_value_to_json(value, 0);
        state->result = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    } else {
        state->result = std::string("error:") + (error ? error->message : "unknown");
        g_clear_error(&error);
    }
    state->done = true;
}

} // namespace

std::optional<std::string> call_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout)
{
    auto state = std::make_shared<CallState>();
    // The state outlives a timed-out call: the callback may still come after we gave up.
    auto* keep = new std::shared_ptr<CallState>(state);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            auto* held = static_cast<std::shared_ptr<CallState>*>(data);
            on_called(source, result, held->get());
            delete held;
        },
        keep);
    if (!wait_until([&] { return state->done; }, timeout))
        return std::nullopt;
    return state->result;
}

bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }, timeout);
}

} // namespace quorvane_desktop::testkit
