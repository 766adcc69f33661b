/*
 * Drives WebKit from tests by pumping the main loop until a condition holds, each within a
 * deadline through wait_until. call_js runs an async function in the page and returns its answer
 * as JSON text. close_from_page fires a script without awaiting it. wait_for_load waits for a load
 * that has finished and has a URI.
 */
#include "integration/support/loop.h"

#include <glib.h>
#include <memory>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::testkit {

namespace {

// Shared between call_js and the WebKit callback; done turns true only once result holds either
// JSON text or an "error:" text.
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
        // When jsc_value_to_json gives nothing, the result is the text null, so a finished call
        // never leaves result empty.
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
            // The heap-held shared pointer is freed only here, so a callback arriving after
            // call_js returned still finds live state.
            delete held;
        },
        keep);
    if (!wait_until([&] { return state->done; }, timeout))
        return std::nullopt;
    return state->result;
}

bool close_from_page(WebKitWebView* view, const std::string& script, const std::function<bool()>& seen,
    std::chrono::milliseconds timeout)
{
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    return wait_until(seen, timeout);
}

bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout)
{
    // A view that has stopped loading but has no URI yet does not count as loaded.
    return wait_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }, timeout);
}

} // namespace quorvane_desktop::testkit
