#include "main/dispatch.h"

#include "files/commands.h"
#include "files/delivery.h"
#include "files/grants.h"
#include "files/launch.h"
#include "main/core/shell_config.h"
#include "main/info.h"
#include "platform/runtime.h"
#include "windows/suite.h"

#include <array>
#include <cstdio>
#include <exception>

namespace quorvane_desktop {

namespace {

Result<Answer> run_qv_info(CommandContext& context)
{
    auto window = context.window();
    if (!window)
        return failure(window.error());
    auto cfg = context.state<ShellConfig>("cfg");
    if (!cfg)
        return failure(cfg.error());
    return Answer(qv_info((*window)->label(), **cfg));
}

// Parses the text of a command that builds its JSON answer by hand.
Result<Answer> json_answer(Result<std::string> text)
{
    if (!text)
        return failure(text.error());
    return Answer(nlohmann::json::parse(*text));
}

// The grants and the "path" argument, the arguments of the three commands that take a path.
struct PathArgs {
    std::shared_ptr<files::Grants> grants;
    std::string path;
};

Result<PathArgs> path_args(CommandContext& context)
{
    auto grants = context.state<files::Grants>("grants");
    if (!grants)
        return failure(grants.error());
    auto path = context.arg<std::string>("path");
    if (!path)
        return failure(path.error());
    return PathArgs { std::move(*grants), std::move(*path) };
}

Result<Answer> run_qv_stat(CommandContext& context)
{
    auto args = path_args(context);
    if (!args)
        return failure(args.error());
    return json_answer(files::qv_stat(*args->grants, args->path));
}

Result<Answer> run_qv_list_dir(CommandContext& context)
{
    auto args = path_args(context);
    if (!args)
        return failure(args.error());
    return json_answer(files::qv_list_dir(*args->grants, args->path));
}

Result<Answer> run_qv_read_file(CommandContext& context)
{
    auto args = path_args(context);
    if (!args)
        return failure(args.error());
    files::qv_read_file(context.app().runtime(), *args->grants, args->path, context.defer());
    return Answer(nullptr);
}

Result<Answer> run_qv_write_file(CommandContext& context)
{
    auto grants = context.state<files::Grants>("grants");
    if (!grants)
        return failure(grants.error());
    files::qv_write_file(context.app().runtime(), **grants, context.request(), context.defer());
    return Answer(nullptr);
}

Result<Answer> run_qv_launch_files(CommandContext& context)
{
    auto window = context.window();
    if (!window)
        return failure(window.error());
    auto suite = context.state<windows::Suite>("suite");
    if (!suite)
        return failure(suite.error());
    auto launch = context.state<files::Launch>("launch");
    if (!launch)
        return failure(launch.error());
    return json_answer(files::qv_launch_files((*window)->label(), **suite, **launch));
}

// Every page command the shell serves is one row here; a command whose subsystem is not built is simply absent
// and the page hears "Command … not found".
constexpr std::array commands {
    CommandRow { "qv_stat", CommandKind::sync, run_qv_stat },
    CommandRow { "qv_list_dir", CommandKind::sync, run_qv_list_dir },
    CommandRow { "qv_read_file", CommandKind::async, run_qv_read_file },
    CommandRow { "qv_write_file", CommandKind::async, run_qv_write_file },
    CommandRow { "qv_launch_files", CommandKind::sync, run_qv_launch_files },
    CommandRow { "qv_info", CommandKind::sync, run_qv_info },
};

constexpr bool names_fit()
{
    for (const auto& row : commands) {
        if (row.name.size() < shortest_command_name || row.name.size() > longest_command_name)
            return false;
    }
    return true;
}
static_assert(names_fit(), "a command name of another length would never match");

void answer(const CommandRow& row, platform::App& app, platform::Invocation& invocation)
{
    CommandContext context(app, invocation);
    Result<Answer> result = failure(std::string());
    try {
        result = row.handler(context);
    } catch (const std::exception& error) {
        result = failure(std::string(error.what()));
    }
    if (context.deferred())
        return;
    if (!result) {
        invocation.responder.error(std::move(result.error()));
        return;
    }
    if (auto* value = std::get_if<nlohmann::json>(&*result))
        invocation.responder.json(*value);
    else
        invocation.responder.bytes(std::move(std::get<platform::OutgoingBytes>(*result)));
}

} // namespace

Result<std::string> ArgDecoder<std::string>::decode(const nlohmann::json& value)
{
    if (!value.is_string())
        return failure(platform::json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> ArgDecoder<bool>::decode(const nlohmann::json& value)
{
    if (!value.is_boolean())
        return failure(platform::json::invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::uint64_t> ArgDecoder<std::uint64_t>::decode(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return failure(platform::json::invalid_type(value, "u64"));
}

Result<nlohmann::json> ArgDecoder<nlohmann::json>::decode(const nlohmann::json& value)
{
    return value;
}

Result<std::shared_ptr<platform::WebviewWindow>> CommandContext::window() const
{
    if (!m_invocation.window)
        return failure("the caller is not a window with a web view");
    return m_invocation.window;
}

platform::Responder CommandContext::defer()
{
    m_deferred = true;
    return m_invocation.responder;
}

Result<const nlohmann::json*> CommandContext::keyed(std::string_view key, bool absent_allowed) const
{
    if (m_invocation.has_raw_body()) {
        return failure(invalid_args(key,
            "command " + command() + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload"));
    }
    const auto& body = std::get<nlohmann::json>(m_invocation.body);
    if (body.is_object()) {
        auto it = body.find(key);
        if (it != body.end())
            return &*it;
    }
    if (absent_allowed)
        return nullptr;
    return failure(invalid_args(key, "command " + command() + " missing required key " + std::string(key)));
}

std::string CommandContext::invalid_args(std::string_view key, std::string_view reason) const
{
    return "invalid args `" + std::string(key) + "` for command `" + command() + "`: " + std::string(reason);
}

std::string CommandContext::state_missing_text(std::string_view name) const
{
    return "state not managed for field `" + std::string(name) + "` on command `" + command()
        + "`. You must call `.manage()` before using this command";
}

std::span<const CommandRow> command_table()
{
    return commands;
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name)
{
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
    std::span<const CommandRow> table, platform::App& app, platform::Invocation invocation, const Spawn& spawn)
{
    const CommandRow* row = find_command(table, invocation.command);
    if (!row)
        return false;
    if (!is_app_origin(invocation.origin)) {
        invocation.responder.error("Command " + invocation.command + " not allowed by ACL");
        return true;
    }
    if (row->kind == CommandKind::sync) {
        answer(*row, app, invocation);
        return true;
    }
    spawn([row, &app, invocation = std::move(invocation)]() mutable { answer(*row, app, invocation); });
    return true;
}

bool invoke_handler(platform::App& app, platform::Invocation invocation)
{
    return dispatch_command(command_table(), app, std::move(invocation),
        [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); });
}

} // namespace quorvane_desktop
