#pragma once

#include "core/command.h"

#include <functional>
#include <span>
#include <string_view>

namespace quorvane_desktop {

// The page's commands that the shell serves: the shell core's own and every module's, each name once.
std::span<const CommandRow> command_table();

// The row whose name equals name byte for byte, or null.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// Whether a document address belongs to the app's own content scheme ("quorvane" at host "localhost").
bool is_app_origin(std::string_view uri);

// Serves invocation from table: false when the name matches no row (the invocation is then dropped
// unanswered); otherwise it is answered exactly once, asynchronous rows through spawners.task and waiting answers
// through the spawner of their budget.
bool dispatch_command(
    std::span<const CommandRow> table, platform::App& app, platform::Invocation invocation, const Spawners& spawners);

// The single entry of the page's commands.
bool invoke_handler(platform::App& app, platform::Invocation invocation);

} // namespace quorvane_desktop
