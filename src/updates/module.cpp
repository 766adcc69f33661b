#include "updates/module.h"

#include "platform/fs/paths.h"
#include "platform/threads/runtime.h"
#include "platform/update/install.h"
#include "platform/web/app.h"
#include "updates/check.h"
#include "updates/updates.h"

#include <array>
#include <mutex>
#include <vector>

namespace quorvane_desktop::updates {

namespace {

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

// A check that installed an update never answers its page: the application restarts under it. Its responder is
// kept here, so that it is not answered with the error of a dropped answer either.
void keep_unanswered(platform::Responder responder)
{
    static std::mutex mutex;
    static std::vector<platform::Responder> kept;
    std::lock_guard lock(mutex);
    kept.push_back(std::move(responder));
}

Result<Answer> run_qv_updates_check(CommandContext& context)
{
    auto& app = context.app();
    app.runtime().spawn_blocking([&app, responder = context.defer()]() mutable {
        auto outcome = check_and_install(app, true);
        if (outcome.restarting)
            keep_unanswered(std::move(responder));
        else if (outcome.answer)
            responder.json(nlohmann::json(*outcome.answer));
        else
            responder.error(std::move(outcome.answer).error());
    });
    return Answer(nullptr);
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
    // Waits of the checks end when the application goes, so that its threads can be joined.
    app.on_teardown([updates] { updates->stop(); });
    if (auto_update_enabled(app.state<Updates>()))
        app.runtime().spawn_blocking([&app] { auto_update_check(app); });
}

void main_window_opened(platform::App& app)
{
    app.runtime().spawn_blocking([] { platform::update::confirm_running_tree(); });
}

} // namespace quorvane_desktop::updates
