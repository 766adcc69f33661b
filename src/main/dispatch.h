#pragma once

#include "platform/app.h"
#include "platform/bridge/invocation.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/webview_window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane_desktop {

// Reads one keyed argument of a command. Specialize for a record type (with `expected`, the kind named in type
// errors) next to the table row that needs it.
template <class T> struct ArgDecoder;

template <> struct ArgDecoder<std::string> {
    static Result<std::string> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<bool> {
    static Result<bool> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<std::uint64_t> {
    static Result<std::uint64_t> decode(const nlohmann::json& value);
};
// Any JSON value, taken as it is.
template <> struct ArgDecoder<nlohmann::json> {
    static Result<nlohmann::json> decode(const nlohmann::json& value);
};

// What a command answers with when it succeeds: a JSON value (JSON null for nothing) or raw bytes.
using Answer = std::variant<nlohmann::json, platform::OutgoingBytes>;

// What a command's handler gets: the invocation and typed readers of its arguments. Each reader returns the
// refusal text the page receives when the argument cannot be had.
class CommandContext {
public:
    CommandContext(platform::App& app, platform::Invocation& invocation)
        : m_app(app)
        , m_invocation(invocation)
    {
    }

    platform::App& app() const { return m_app; }
    const std::string& command() const { return m_invocation.command; }
    // The request: the body and headers as they came.
    const platform::Invocation& request() const { return m_invocation; }

    // The calling page window.
    Result<std::shared_ptr<platform::WebviewWindow>> window() const;

    // The managed state T, under the argument name that refusals mention.
    template <class T> Result<std::shared_ptr<T>> state(std::string_view name) const
    {
        if (auto found = m_app.try_state<T>())
            return found;
        return failure(state_missing_text(name));
    }

    // A required keyed argument.
    template <class T> Result<T> arg(std::string_view key) const
    {
        auto member = keyed(key, false);
        if (!member)
            return failure(member.error());
        return wrap(key, ArgDecoder<T>::decode(**member));
    }

    // A keyed argument whose absence, or JSON null, is none.
    template <class T> Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        auto member = keyed(key, true);
        if (!member)
            return failure(member.error());
        if (!*member || (*member)->is_null())
            return std::optional<T>();
        auto value = wrap(key, ArgDecoder<T>::decode(**member));
        if (!value)
            return failure(value.error());
        return std::optional<T>(std::move(*value));
    }

    // Leaves the answer to the handler, which answers through the returned responder later (from any thread);
    // the dispatcher then ignores what the handler returns.
    platform::Responder defer();
    bool deferred() const { return m_deferred; }

private:
    // The member named key; null when it is absent and absence is allowed. Refusals are wrapped already.
    Result<const nlohmann::json*> keyed(std::string_view key, bool absent_allowed) const;
    template <class T> Result<T> wrap(std::string_view key, Result<T> value) const
    {
        if (!value)
            return failure(invalid_args(key, value.error()));
        return value;
    }
    std::string invalid_args(std::string_view key, std::string_view reason) const;
    std::string state_missing_text(std::string_view name) const;

    platform::App& m_app;
    platform::Invocation& m_invocation;
    bool m_deferred = false;
};

enum class CommandKind {
    // Runs on the main thread inside the dispatcher's call and answers before it returns.
    sync,
    // Runs as a task on the async runtime; nothing is decoded before the task starts.
    async,
};

using CommandHandler = Result<Answer> (*)(CommandContext&);

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    CommandHandler handler;
};

// The page's commands that the shell serves.
std::span<const CommandRow> command_table();

// Only names of these lengths can match a command.
inline constexpr std::size_t shortest_command_name = 7;
inline constexpr std::size_t longest_command_name = 23;

// The row whose name equals name byte for byte, or null.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// Whether a document address belongs to the app's own content scheme ("quorvane" at host "localhost").
bool is_app_origin(std::string_view uri);

using Spawn = std::function<void(std::function<void()>)>;

// Serves invocation from table: false when the name matches no row (the invocation is then dropped
// unanswered); otherwise it is answered exactly once, asynchronous rows through spawn.
bool dispatch_command(
    std::span<const CommandRow> table, platform::App& app, platform::Invocation invocation, const Spawn& spawn);

// The single entry of the page's commands.
bool invoke_handler(platform::App& app, platform::Invocation invocation);

} // namespace quorvane_desktop
