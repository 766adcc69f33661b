/*
 * Holds the shared helpers of command handlers. The ArgDecoder specializations turn one JSON
 * argument into a typed value or a type error. CommandContext finds a keyed member in the
 * invocation's body and wraps every refusal with the key and command name. send_answer delivers a
 * handler's Result<Answer>: a Waiting answer is first run on a spawned pool job, its chained
 * Waiting answers are run out there, and the final value or error goes through send_ready to the
 * responder.
 */
#include "core/command.h"

#include <algorithm>
#include <exception>

namespace quorvane_desktop {

Result<std::string> ArgDecoder<std::string>::decode(const nlohmann::json& value)
{
    if (!value.is_string())
        return failure(platform::json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::vector<std::string>> ArgDecoder<std::vector<std::string>>::decode(const nlohmann::json& value)
{
    if (!value.is_array())
        return failure(platform::json::invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    for (const auto& item : value) {
        // The first item that is not a string fails the whole list with that item's type error.
        QV_TRY_ASSIGN(auto text, ArgDecoder<std::string>::decode(item));
        texts.push_back(std::move(text));
    }
    return texts;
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
    // A non-negative number stored as signed is accepted too, so 5 passes while -1 and 1.5 fail as
    // "u64".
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

std::optional<std::string_view> CommandContext::header(std::string_view name) const
{
    if (const std::string* value = m_invocation.headers.find(name))
        return std::string_view(*value);
    return std::nullopt;
}

Result<std::shared_ptr<platform::IncomingBytes>> CommandContext::raw_body() const
{
    if (!m_invocation.has_raw_body())
        return failure("expected raw bytes");
    return std::get<std::shared_ptr<platform::IncomingBytes>>(m_invocation.body);
}

Result<const nlohmann::json*> CommandContext::keyed(std::string_view key, bool absent_allowed) const
{
    // A call that sent raw bytes has no keyed members, so every keyed read is refused, even an
    // optional one.
    if (m_invocation.has_raw_body()) {
        return failure(invalid_args(key,
            "command " + command() + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload"));
    }
    const auto& body = std::get<nlohmann::json>(m_invocation.body);
    // A body that is not an object is treated as having no members: a required key is refused as
    // missing, and an optional one is none.
    if (body.is_object()) {
        auto it = body.find(key);
        if (it != body.end())
            return &*it;
    }
    if (absent_allowed)
        return nullptr;
    return failure(invalid_args(key, "command " + command() + " missing required key " + std::string(key)));
}

std::optional<std::string> repeated_field(
    const platform::json::Value& value, std::initializer_list<std::string_view> fields)
{
    if (!value.is_object())
        return std::nullopt;
    std::vector<std::string_view> seen;
    // Example with fields {"a"}: an object with members a, b, a, b answers "duplicate field `a`";
    // the repeated b is ignored.
    for (const auto& [name, member] : value.as_object()) {
        if (std::find(fields.begin(), fields.end(), name) == fields.end())
            continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return platform::json::duplicate_field(name);
        seen.push_back(name);
    }
    return std::nullopt;
}

std::optional<platform::json::Value> CommandContext::as_sent(std::string_view key) const
{
    auto parsed = platform::json::parse_strict(m_invocation.json_text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& members = parsed->as_object();
    // The search runs from the end, so with two members named key the last one is taken, the same
    // one the parsed body kept.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key)
            return it->second;
    }
    return std::nullopt;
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

namespace {

void send_ready(platform::Responder& responder, Result<Answer> result)
{
    if (!result) {
        responder.error(std::move(result.error()));
        return;
    }
    // A Waiting alternative never reaches this point, because send_answer and run_waiting take it
    // out first. The visitor therefore handles only the three ready kinds.
    std::visit(
        [&responder](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, nlohmann::json>)
                responder.json(value);
            else if constexpr (std::is_same_v<T, JsonText>)
                responder.json(std::move(value.text));
            else if constexpr (std::is_same_v<T, platform::OutgoingBytes>)
                responder.bytes(std::move(value));
        },
        static_cast<Answer::variant&>(*result));
}

// A job's answer may wait again; it then runs on in the same blocking job.
Result<Answer> run_waiting(Waiting& waiting)
{
    // A job that throws still answers the page, with the exception's text as the error.
    try {
        Result<Answer> result = waiting.run();
        // Each further Waiting runs on the same pool thread and under the first job's budget. The
        // budget of a later Waiting is not consulted.
        while (result && std::holds_alternative<Waiting>(*result)) {
            Waiting next = std::get<Waiting>(std::move(*result));
            result = next.run();
        }
        return result;
    } catch (const std::exception& error) {
        return failure(std::string(error.what()));
    }
}

} // namespace

void send_answer(platform::Responder& responder, Result<Answer> result, const Spawners& spawners)
{
    if (result && std::holds_alternative<Waiting>(*result)) {
        // The pool takes copyable jobs only, so the move-only job travels behind a shared pointer.
        auto job = std::make_shared<Waiting>(std::get<Waiting>(std::move(*result)));
        // A remote job with no remote spawner falls back to the blocking pool. The job's own
        // budget picks the pool, not the handler's row.
        const Spawn& spawn
            = job->budget() == WaitBudget::remote && spawners.remote ? spawners.remote : spawners.blocking;
        // The responder is captured by value, so the answer is sent from the pool thread after
        // send_answer has returned.
        spawn([job, responder]() mutable { send_ready(responder, run_waiting(*job)); });
        return;
    }
    send_ready(responder, std::move(result));
}

} // namespace quorvane_desktop
