/*
 * Connects the control endpoint to the hub page. hub_window_link hands each relayed message to the
 * page of the window "main" on the main thread, and fails the relay when that window is gone or
 * its page refuses it. qv_control_reply takes the page's answer back into Control. Both reach
 * Control only through a reference or a weak pointer, so a relay outlives neither.
 */
#include "control/relay.h"

#include "platform/threads/main_thread.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "platform/web/bridge/host.h"

namespace quorvane_desktop::control {

nlohmann::json missing_answer()
{
    return nlohmann::json { { "error", { { "code", -32603 }, { "message", "Vantry's hub is not listening" } } },
        { "id", nullptr }, { "jsonrpc", "2.0" } };
}

HubLink hub_window_link(platform::App& app, std::weak_ptr<Control> control)
{
    // The link may be called from any thread. It copies id, text and key into a task posted to the
    // main thread, where the window is looked up.
    return [&app, control](std::uint64_t id, std::string message_text, std::string key) {
        platform::post_to_main([&app, control, id, message_text = std::move(message_text),
                                   key = std::move(key)]() mutable {
            // Control goes with the application; without it the application may be gone too.
            auto held = control.lock();
            if (!held)
                return;
            auto hub = app.window("main");
            if (!hub || hub->is_closed()) {
                held->fail_relay(id, "no hub window");
                return;
            }
            // A page that cannot take the message fails its relay now, not at the limit.
            platform::bridge::relay_to_page(hub->web_view(), id, message_text, key, [control, id](Result<void> taken) {
                // The callback locks Control again because it may run after Control went. A
                // hand-over that succeeds leaves the relay waiting for qv_control_reply.
                if (auto alive = control.lock(); alive && !taken)
                    alive->fail_relay(id, "the hub cannot take the relay: " + taken.error());
            });
        });
    };
}

Result<void> qv_control_reply(
    Control& control, std::string_view label, std::uint64_t id, std::optional<nlohmann::json> answer, bool missing)
{
    // Only the hub window may answer; any other caller is refused, and the relay it named keeps
    // waiting.
    if (label != "main")
        return failure("not_allowed: only the hub");
    // missing wins over any answer sent along and becomes the fixed -32603 error. A JSON null
    // answer is passed on as none.
    if (missing)
        answer = missing_answer();
    else if (answer && answer->is_null())
        answer.reset();
    control.answer_relay(id, std::move(answer));
    return {};
}

} // namespace quorvane_desktop::control
