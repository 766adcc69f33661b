/*
 * Declares the windows module's page commands and registers its Suite state. Each run_ function
 * pulls its arguments, calling window and states from the CommandContext, where the QV_TRY macros
 * return the first failure as the answer. It then calls into app_windows, launch_files and
 * main_window and answers JSON text or a JSON null. All of them run sync and are exposed through
 * commands(); every command that asks for "suite" relies on the state install registers.
 */
#include "windows/module.h"

#include "files/launch.h"
#include "platform/fs/paths.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"
#include "windows/app_windows.h"
#include "windows/launch_files.h"
#include "windows/main_window.h"
#include "windows/page_policies.h"
#include "windows/places.h"
#include "windows/suite.h"

#include <array>

namespace quorvane_desktop::windows {

namespace {

Result<Answer> run_qv_launch_files(CommandContext& context)
{
    QV_TRY_ASSIGN(auto window, context.window());
    // No suite_on check here: launch files are answered in every page window, inside the suite or
    // not.
    QV_TRY_ASSIGN(auto suite, context.state<Suite>("suite"));
    QV_TRY_ASSIGN(auto launch, context.state<files::Launch>("launch"));
    return JsonText { qv_launch_files(window->label(), *suite, *launch) };
}

Result<Answer> run_qv_set_fullscreen(CommandContext& context)
{
    QV_TRY_ASSIGN(bool on, context.arg<bool>("on"));
    QV_TRY_ASSIGN(auto window, context.window());
    // fullscreen_change gives none when the window already matches, or when its state is unknown
    // and on is false; only a real change reaches set_fullscreen.
    if (auto change = fullscreen_change(window->is_fullscreen(), on))
        window->set_fullscreen(*change);
    return Answer(nlohmann::json());
}

// The suite's state, or the refusal every windows command gives outside the suite.
Result<std::shared_ptr<Suite>> suite_on(CommandContext& context)
{
    QV_TRY_ASSIGN(auto suite, context.state<Suite>("suite"));
    if (!suite->is_suite())
        return failure("off: not the suite");
    return suite;
}

Result<Answer> focus_answer(platform::WebviewWindow& window)
{
    QV_TRY(bring_to_front(window));
    return Answer(nlohmann::json());
}

Result<Answer> run_qv_windows_open(CommandContext& context)
{
    // No suite_on here; check_open inside open_app_window refuses outside the suite and for any
    // caller but "main".
    QV_TRY_ASSIGN(auto args, context.arg<OpenArgs>("args"));
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto suite, context.state<Suite>("suite"));
    QV_TRY_ASSIGN(auto label, open_app_window(context.app(), suite, window->label(), args));
    return JsonText { "{\"id\":" + platform::json_quote(label) + "}" };
}

Result<Answer> run_qv_windows_list(CommandContext& context)
{
    QV_TRY(suite_on(context));
    return JsonText { window_list_json(list_windows(context.app())) };
}

Result<Answer> run_qv_windows_focus(CommandContext& context)
{
    QV_TRY_ASSIGN(auto id, context.arg<std::string>("id"));
    QV_TRY(suite_on(context));
    // An id that is neither "main" nor an app label is refused before the lookup, so popups and
    // "account" cannot be focused through this command.
    auto window = app_id_of_label(id) ? context.app().window(id) : nullptr;
    if (!window || window->is_closed())
        return failure("unknown window");
    return focus_answer(*window);
}

Result<Answer> run_qv_windows_focus_hub(CommandContext& context)
{
    QV_TRY(suite_on(context));
    auto hub = context.app().window("main");
    if (!hub || hub->is_closed())
        return failure("no hub");
    return focus_answer(*hub);
}

Result<Answer> run_qv_close_window(CommandContext& context)
{
    QV_TRY_ASSIGN(auto window, context.window());
    // The answer returns at once; close_window_later closes the window afterwards, and only the
    // windows it allows.
    close_window_later(*window);
    return Answer(nlohmann::json());
}

constexpr std::array rows {
    CommandRow { "qv_launch_files", CommandKind::sync, run_qv_launch_files },
    CommandRow { "qv_set_fullscreen", CommandKind::sync, run_qv_set_fullscreen },
    CommandRow { "qv_windows_open", CommandKind::sync, run_qv_windows_open },
    CommandRow { "qv_windows_list", CommandKind::sync, run_qv_windows_list },
    CommandRow { "qv_windows_focus", CommandKind::sync, run_qv_windows_focus },
    CommandRow { "qv_windows_focus_hub", CommandKind::sync, run_qv_windows_focus_hub },
    CommandRow { "qv_close_window", CommandKind::sync, run_qv_close_window },
};
// Checked at compile time, so a row name that fails command_names_fit stops the build.
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    return rows;
}

void install(platform::App& app, const SetupInputs& inputs)
{
    auto data_dir = platform::paths::user_data_dir();
    // With no user data directory, the Suite is made straight from the config and app folder, with
    // no places.json.
    auto suite = data_dir ? load_suite(inputs.config.suite, inputs.app_folder, *data_dir / "places.json")
                          : std::make_shared<Suite>(inputs.config.suite, inputs.app_folder);
    app.manage(suite);
}

} // namespace quorvane_desktop::windows
