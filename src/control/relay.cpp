#include "control/relay.h"

#include "platform/json/json.h"
#include "platform/threads/main_thread.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"

namespace quorvane_desktop::control {

nlohmann::json missing_answer()
{
    return nlohmann::json { { "error", { { "code", -32603 }, { "message", "Vantry's hub is not listening" } } },
        { "id", nullptr }, { "jsonrpc", "2.0" } };
}

std::string push_script(std::uint64_t relay_id, const nlohmann::json& message, std::string_view key)
{
    const std::string id = std::to_string(relay_id);
    // The bridge's own invoke object exists in every page the shell loads, also where the page bridge script did
    // not run, so the fallback always reaches the shell.
    // The message goes as JSON text that the page parses: written as an object literal, a member named "__proto__"
    // would become the object's prototype, and the page would not see what the client sent.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The whole is void: its evaluation then reports only whether it ran, never a result it cannot hand back (such as
    // the fallback's promise).
    return "void(window.__qvDesktopControl?window.__qvDesktopControl(" + id + ",JSON.parse("
        + platform::json_quote(text) + "),{id:" + platform::json_quote(key)
        + "}):window.__qvInternals.invoke('qv_control_reply',{id:" + id + ",answer:null,missing:true}))";
}

HubLink hub_window_link(platform::App& app, std::weak_ptr<Control> control)
{
    return [&app, control](std::uint64_t id, const nlohmann::json& message, const std::string& key) {
        platform::post_to_main([&app, control, id, script = push_script(id, message, key)]() mutable {
            // Control goes with the application; without it the application may be gone too.
            auto held = control.lock();
            if (!held)
                return;
            auto hub = app.window("main");
            if (!hub || hub->is_closed()) {
                held->fail_relay(id, "no hub window");
                return;
            }
            // A script the page cannot run fails its relay now, not at the limit.
            hub->eval(std::move(script), [control, id](Result<void> ran) {
                if (auto alive = control.lock(); alive && !ran)
                    alive->fail_relay(id, "the hub cannot run the relay: " + ran.error());
            });
        });
    };
}

Result<void> qv_control_reply(
    Control& control, std::string_view label, std::uint64_t id, std::optional<nlohmann::json> answer, bool missing)
{
    if (label != "main")
        return failure("not_allowed: only the hub");
    if (missing)
        answer = missing_answer();
    else if (answer && answer->is_null())
        answer.reset();
    control.answer_relay(id, std::move(answer));
    return {};
}

} // namespace quorvane_desktop::control
