#include "updates/module.h"

#include "platform/fs/paths.h"
#include "platform/threads/runtime.h"
#include "platform/threads/stop.h"
#include "platform/updater/install.h"
#include "platform/web/app.h"
#include "updates/check.h"
#include "updates/updates.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvane_desktop::updates {

namespace {

void wait_for_stop(std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });
}

Result<Answer> run_qv_updates_status(CommandContext& context)
{
    QV_TRY_ASSIGN(auto up, context.state<Updates>("up"));
    return Answer(JsonText { update_status_json(*up) });
}

Result<Answer> run_qv_updates_set_auto(CommandContext& context)
{
    QV_TRY_ASSIGN(auto up, context.state<Updates>("up"));
    QV_TRY_ASSIGN(const bool on, context.arg<bool>("on"));
    store_auto_choice(*up, on);
    return Answer(JsonText { update_status_json(*up) });
}

Result<Answer> run_qv_updates_check(CommandContext& context)
{
    auto& app = context.app();
    return Answer(Waiting([&app]() -> Result<Answer> {
        auto outcome = check_and_install(app, true);
        if (outcome.restarting) {
            // An installed update never answers its page: the job holds its answer until the application goes
            // (the runtime stops), and by then no page is left to hear it.
            wait_for_stop(platform::this_thread_stop_token());
            return failure("restarting");
        }
        QV_TRY_ASSIGN(auto word, std::move(outcome.answer));
        return Answer(nlohmann::json(std::move(word)));
    }));
}

constexpr std::array rows {
    CommandRow { "qv_updates_status", CommandKind::sync, run_qv_updates_status },
    CommandRow { "qv_updates_set_auto", CommandKind::sync, run_qv_updates_set_auto },
    CommandRow { "qv_updates_check", CommandKind::async, run_qv_updates_check },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    return rows;
}

void install(platform::App& app, const SetupInputs& inputs)
{
    auto updates = build_updates_state(inputs.config.updates, platform::paths::user_data_dir());
    app.manage(updates);
    // The start-up hands over the tree it settled; an application started inside another program has none of its
    // own, and gets one with no seams that nothing settled.
    if (!app.try_state<platform::updater::RunningTree>())
        app.manage(std::make_shared<platform::updater::RunningTree>());
    if (auto_update_enabled(app.state<Updates>()))
        app.runtime().spawn_blocking([&app] { auto_update_check(app); });
}

void main_window_opened(platform::App& app)
{
    app.runtime().spawn_blocking([&app] { app.state<platform::updater::RunningTree>().confirm(); });
}

} // namespace quorvane_desktop::updates
