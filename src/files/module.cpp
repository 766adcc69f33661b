#include "files/module.h"

#include "files/commands.h"
#include "files/dialogs.h"
#include "files/grants.h"
#include "files/launch.h"
#include "platform/fs/paths.h"
#include "platform/threads/runtime.h"

#include <array>

namespace quorvane_desktop::files {

namespace {

// The grants and the "path" argument, the arguments of the three commands that take a path.
struct PathArgs {
    std::shared_ptr<Grants> grants;
    std::string path;
};

Result<PathArgs> path_args(CommandContext& context)
{
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    QV_TRY_ASSIGN(auto path, context.arg<std::string>("path"));
    return PathArgs { std::move(grants), std::move(path) };
}

// Stat and listing stay synchronous commands, but their disk work (a folder may hold hundreds of thousands of entries)
// runs on the blocking pool, and the answer follows from there.
template <Result<std::string> (*Work)(Grants&, const std::string&)> Result<Answer> run_off_main(CommandContext& context)
{
    QV_TRY_ASSIGN(auto args, path_args(context));
    context.app().runtime().spawn_blocking([args = std::move(args), responder = context.defer()]() mutable {
        auto text = Work(*args.grants, args.path);
        if (text)
            responder.json(std::move(*text));
        else
            responder.error(std::move(text).error());
    });
    return Answer(nullptr);
}

Result<Answer> run_qv_read_file(CommandContext& context)
{
    QV_TRY_ASSIGN(auto args, path_args(context));
    qv_read_file(context.app().runtime(), *args.grants, args.path, context.defer());
    return Answer(nullptr);
}

Result<Answer> run_qv_write_file(CommandContext& context)
{
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    qv_write_file(context.app().runtime(), *grants, context.request(), context.defer());
    return Answer(nullptr);
}

constexpr std::array rows {
    CommandRow { "qv_stat", CommandKind::sync, run_off_main<qv_stat> },
    CommandRow { "qv_list_dir", CommandKind::sync, run_off_main<qv_list_dir> },
    CommandRow { "qv_read_file", CommandKind::async, run_qv_read_file },
    CommandRow { "qv_write_file", CommandKind::async, run_qv_write_file },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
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
