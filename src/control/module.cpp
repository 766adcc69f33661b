/*
 * Registers the hub's control commands and builds the app's single Control at setup. Every command
 * but reply first checks through hub_control that the calling window is the suite's hub. It then
 * queues its work on Control and returns a Waiting answer, which blocks on the future away from
 * the GTK thread. Reply passes the window label to qv_control_reply, which makes its own checks.
 * install makes the Control with the build's relay limit and shuts it down at teardown.
 */
#include "control/module.h"

#include "control/control.h"
#include "control/relay.h"
#include "platform/web/app.h"
#include "windows/suite.h"

#include <array>

namespace quorvane_desktop::control {

namespace {

// The running endpoint's state, once the caller proved to be the hub of the suite.
Result<std::shared_ptr<Control>> hub_control(CommandContext& context)
{
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto suite, context.state<windows::Suite>("suite"));
    QV_TRY_ASSIGN(auto control, context.state<Control>("ctl"));
    // Window, suite and control are all looked up before the hub check, so a missing state fails
    // with its lookup error first.
    QV_TRY(require_hub(window->label(), suite->is_suite()));
    return control;
}

// The endpoint's answer, waited for on the blocking pool: the command was queued on the endpoint's sequence where
// the handler ran, in the order the page sent it, and the GTK thread never waits for the sequence.
template <class T, class Make> Answer when_answered(std::future<T> answer, Make make)
{
    // The future is moved into the Waiting answer, and get blocks only when that answer runs on
    // the blocking pool.
    return Answer(Waiting([answer = std::move(answer), make = std::move(make)]() mutable -> Result<Answer> {
        return make(answer.get());
    }));
}

Result<Answer> run_qv_control_start(CommandContext& context)
{
    QV_TRY_ASSIGN(auto control, hub_control(context));
    return when_answered(
        control->start(hub_window_link(context.app(), control)), [](Result<nlohmann::json> status) -> Result<Answer> {
            // A start failure, such as no free port, becomes the command's failure; a success
            // answers with the status object.
            QV_TRY_ASSIGN(auto started, std::move(status));
            return Answer(std::move(started));
        });
}

Result<Answer> run_qv_control_stop(CommandContext& context)
{
    QV_TRY_ASSIGN(auto control, hub_control(context));
    auto stopped = control->stop();
    return Answer(Waiting([stopped = std::move(stopped)]() mutable -> Result<Answer> {
        // The void future only says the stop ran on the sequence; the command then answers with
        // null.
        stopped.get();
        return Answer(nlohmann::json());
    }));
}

Result<Answer> run_qv_control_server(CommandContext& context)
{
    QV_TRY_ASSIGN(auto control, hub_control(context));
    return when_answered(
        control->status(), [](nlohmann::json status) -> Result<Answer> { return Answer(std::move(status)); });
}

Result<Answer> run_qv_control_new_token(CommandContext& context)
{
    QV_TRY_ASSIGN(auto control, hub_control(context));
    return when_answered(
        control->new_token(), [](std::string token) -> Result<Answer> { return Answer(nlohmann::json(token)); });
}

Result<Answer> run_qv_control_drop_session(CommandContext& context)
{
    // The argument is read before the hub check, so a call without id fails as an argument error
    // even from another window.
    QV_TRY_ASSIGN(auto id, context.arg<std::string>("id"));
    QV_TRY_ASSIGN(auto control, hub_control(context));
    return when_answered(
        control->drop_session(id), [](bool dropped) -> Result<Answer> { return Answer(nlohmann::json(dropped)); });
}

Result<Answer> run_qv_control_reply(CommandContext& context)
{
    QV_TRY_ASSIGN(auto id, context.arg<std::uint64_t>("id"));
    QV_TRY_ASSIGN(auto answer, context.optional_arg<nlohmann::json>("answer"));
    // An absent missing flag counts as false, and an absent answer goes through as none.
    QV_TRY_ASSIGN(auto missing, context.optional_arg<bool>("missing"));
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto control, context.state<Control>("ctl"));
    // The hub check is not made here; qv_control_reply gets the window label and decides.
    QV_TRY(qv_control_reply(*control, window->label(), id, std::move(answer), missing.value_or(false)));
    return Answer(nlohmann::json());
}

// All rows are sync. Their waiting happens inside the Waiting answers that the commands return.
constexpr std::array rows {
    CommandRow { "qv_control_start", CommandKind::sync, run_qv_control_start },
    CommandRow { "qv_control_stop", CommandKind::sync, run_qv_control_stop },
    CommandRow { "qv_control_server", CommandKind::sync, run_qv_control_server },
    CommandRow { "qv_control_new_token", CommandKind::sync, run_qv_control_new_token },
    CommandRow { "qv_control_drop_session", CommandKind::sync, run_qv_control_drop_session },
    CommandRow { "qv_control_reply", CommandKind::sync, run_qv_control_reply },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    return rows;
}

void install(platform::App& app, const SetupInputs& inputs)
{
    // The first port is always the default here; only the relay limit can come from the setup
    // seams, falling back to 120000 ms.
    auto control
        = std::make_shared<Control>(first_control_port, inputs.seams.relay_limit.value_or(relay_limit), app.clock());
    app.manage(control);
    // Teardown waits in shut_down for the endpoint's servers to drain; the Control destructor
    // calls shut_down as well.
    app.on_teardown([control] { control->shut_down(); });
}

} // namespace quorvane_desktop::control
