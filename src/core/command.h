#pragma once

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "platform/web/bridge/invocation.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane_desktop {

// Reads one keyed argument of a command. Specialize for a record type (with `expected`, the kind named in type
// errors) next to the command that needs it.
template <class T> struct ArgDecoder;

template <> struct ArgDecoder<std::string> {
    static Result<std::string> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<std::vector<std::string>> {
    static Result<std::vector<std::string>> decode(const nlohmann::json& value);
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

// JSON text a command wrote itself, in the member order it chose; it reaches the page as written.
struct JsonText {
    std::string text;
};

// What a command answers with when it succeeds: a JSON value (JSON null for nothing), JSON text, or raw bytes.
using Answer = std::variant<nlohmann::json, JsonText, platform::OutgoingBytes>;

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
        QV_TRY_ASSIGN(const nlohmann::json* member, keyed(key, false));
        return wrap(key, ArgDecoder<T>::decode(*member));
    }

    // A keyed argument whose absence, or JSON null, is none.
    template <class T> Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        QV_TRY_ASSIGN(const nlohmann::json* member, keyed(key, true));
        if (!member || member->is_null())
            return std::optional<T>();
        QV_TRY_ASSIGN(T value, wrap(key, ArgDecoder<T>::decode(*member)));
        return std::optional<T>(std::move(value));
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

// Only names of these lengths can match a command.
inline constexpr std::size_t shortest_command_name = 7;
inline constexpr std::size_t longest_command_name = 23;

// For a module's static_assert: every name of its rows has a length that can match.
constexpr bool command_names_fit(std::span<const CommandRow> rows)
{
    for (const auto& row : rows) {
        if (row.name.size() < shortest_command_name || row.name.size() > longest_command_name)
            return false;
    }
    return true;
}

// Sends a command's result through the invocation's responder, unless the handler deferred its answer.
void send_answer(CommandContext& context, platform::Responder& responder, Result<Answer> result);

} // namespace quorvane_desktop
