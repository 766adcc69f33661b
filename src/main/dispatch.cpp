/*
 * Merges the shell's own command rows with each module's into one table, built once, and serves
 * page invocations from it. An invocation is looked up by name and refused unless both its origin
 * and its view address are on the app scheme. Sync rows are then answered inline and the other
 * rows on a spawned task.
 */
#include "main/dispatch.h"

#include "account/module.h"
#include "control/module.h"
#include "core/shell_config.h"
#include "files/module.h"
#include "main/info.h"
#include "platform/threads/runtime.h"
#include "updates/module.h"
#include "windows/module.h"

#include <array>
#include <exception>
#include <vector>

namespace quorvane_desktop {

namespace {

Result<Answer> run_qv_info(CommandContext& context)
{
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto cfg, context.state<ShellConfig>("cfg"));
    return Answer(qv_info(window->label(), *cfg));
}

constexpr std::array shell_rows {
    CommandRow { "qv_info", CommandKind::sync, run_qv_info },
};
static_assert(command_names_fit(shell_rows));

std::vector<CommandRow> join_modules()
{
    std::vector<CommandRow> table(shell_rows.begin(), shell_rows.end());
    // Shell rows come first, then files, windows, account, control and updates; find_command
    // returns the first match, so an earlier row wins over a later duplicate name.
    for (auto rows :
        { files::commands(), windows::commands(), account::commands(), control::commands(), updates::commands() })
        table.insert(table.end(), rows.begin(), rows.end());
    return table;
}

void answer(const CommandRow& row, platform::App& app, platform::Invocation& invocation, const Spawners& spawners)
{
    CommandContext context(app, invocation);
    // Placeholder only: the handler's result or the caught exception's text always replaces it
    // before send_answer.
    Result<Answer> result = failure(std::string());
    try {
        result = row.handler(context);
    } catch (const std::exception& error) {
        result = failure(std::string(error.what()));
    }
    send_answer(invocation.responder, std::move(result), spawners);
}

} // namespace

std::span<const CommandRow> command_table()
{
    // A function-local static, so the merge runs on the first call only and every later call
    // returns a span over the same vector.
    static const std::vector<CommandRow> table = join_modules();
    return table;
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name)
{
    // Cheap rejection by length before the linear scan; it relies on every row's name lying within
    // these bounds.
    if (name.size() < shortest_command_name || name.size() > longest_command_name)
        return nullptr;
    for (const auto& row : table) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

bool is_app_origin(std::string_view uri)
{
    // Document addresses come serialized by the web engine, so the scheme and host are compared as written: no
    // user part, no port, and no escapes that might decode to "localhost".
    constexpr std::string_view prefix = "quorvane://localhost";
    if (!uri.starts_with(prefix))
        return false;
    return uri.size() == prefix.size() || uri[prefix.size()] == '/' || uri[prefix.size()] == '?'
        || uri[prefix.size()] == '#';
}

bool dispatch_command(
    std::span<const CommandRow> table, platform::App& app, platform::Invocation invocation, const Spawners& spawners)
{
    const CommandRow* row = find_command(table, invocation.command);
    if (!row)
        return false;
    // Both must be the app's: a compromised renderer can claim any origin, but not the view's own address.
    if (!is_app_origin(invocation.origin) || !is_app_origin(invocation.view_uri)) {
        invocation.responder.error("Command " + invocation.command + " not allowed by ACL");
        // True because the name matched: the invocation was answered, with an error, rather than
        // dropped unanswered.
        return true;
    }
    if (row->kind == CommandKind::sync) {
        answer(*row, app, invocation, spawners);
        return true;
    }
    // The invocation is moved into the task and spawners copied, while app is captured by
    // reference. The lambda is mutable because answer takes the invocation by non-const reference.
    spawners.task([row, &app, spawners, invocation = std::move(invocation)]() mutable {
        answer(*row, app, invocation, spawners);
    });
    return true;
}

bool invoke_handler(platform::App& app, platform::Invocation invocation)
{
    return dispatch_command(command_table(), app, std::move(invocation),
        Spawners {
            [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); },
            [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); },
            [&app](std::function<void()> job) { app.runtime().spawn_remote(std::move(job)); },
        });
}

} // namespace quorvane_desktop
