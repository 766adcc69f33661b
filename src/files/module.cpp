/*
 * Lists the file commands and installs their shared state. The four file rows are joined once with
 * the dialog commands. install registers the grants, read from the user data folder, and an empty
 * launch queue.
 */
#include "files/module.h"

#include "files/commands.h"
#include "files/dialogs.h"
#include "files/grants.h"
#include "files/launch.h"
#include "platform/fs/paths.h"

#include <array>

namespace quorvane_desktop::files {

namespace {

// Stat and listing stay synchronous commands, but their disk work (a folder may hold hundreds of thousands of entries)
// waits on the blocking pool.
template <Result<std::string> (*Work)(Grants&, const std::string&)> Result<Answer> run_off_main(CommandContext& context)
{
    // The state and the path are fetched at once, so a missing one fails without waiting. The
    // closure owns both by move and later wraps the work's text as JSON.
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    QV_TRY_ASSIGN(auto path, context.arg<std::string>("path"));
    return Waiting([grants = std::move(grants), path = std::move(path)]() -> Result<Answer> {
        QV_TRY_ASSIGN(auto text, Work(*grants, path));
        return Answer(JsonText { std::move(text) });
    });
}

constexpr std::array rows {
    CommandRow { "qv_stat", CommandKind::sync, run_off_main<qv_stat> },
    CommandRow { "qv_list_dir", CommandKind::sync, run_off_main<qv_list_dir> },
    CommandRow { "qv_read_file", CommandKind::async, qv_read_file },
    CommandRow { "qv_write_file", CommandKind::async, qv_write_file },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    // Built on the first call and reused, so the returned span stays valid for the program's life.
    static const std::vector<CommandRow> all = [] {
        std::vector<CommandRow> joined(rows.begin(), rows.end());
        const auto dialogs = dialog_commands();
        joined.insert(joined.end(), dialogs.begin(), dialogs.end());
        return joined;
    }();
    return all;
}

void install(platform::App& app, const SetupInputs&)
{
    app.manage<Grants>(build_grants_state(platform::paths::user_data_dir()));
    app.manage(std::make_shared<Launch>());
}

} // namespace quorvane_desktop::files
