#include "windows/module.h"

#include "files/launch.h"
#include "platform/paths.h"
#include "platform/webview_window.h"
#include "windows/launch_files.h"
#include "windows/page_policies.h"
#include "windows/suite.h"

#include <array>

namespace quorvane_desktop::windows {

namespace {

Result<Answer> run_qv_launch_files(CommandContext& context)
{
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto suite, context.state<Suite>("suite"));
    QV_TRY_ASSIGN(auto launch, context.state<files::Launch>("launch"));
    return JsonText { qv_launch_files(window->label(), *suite, *launch) };
}

Result<Answer> run_qv_set_fullscreen(CommandContext& context)
{
    QV_TRY_ASSIGN(bool on, context.arg<bool>("on"));
    QV_TRY_ASSIGN(auto window, context.window());
    if (auto change = fullscreen_change(window->is_fullscreen(), on))
        window->set_fullscreen(*change);
    return Answer(nlohmann::json());
}

constexpr std::array rows {
    CommandRow { "qv_launch_files", CommandKind::sync, run_qv_launch_files },
    CommandRow { "qv_set_fullscreen", CommandKind::sync, run_qv_set_fullscreen },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    return rows;
}

void install(platform::App& app, const SetupInputs& inputs)
{
    auto suite = std::make_shared<Suite>();
    suite->root = inputs.app_folder;
    if (auto data_dir = platform::paths::user_data_dir())
        suite->places_path = *data_dir / "places.json";
    suite->enabled = inputs.config.suite;
    app.manage(suite);
}

} // namespace quorvane_desktop::windows
