#include "core/command.h"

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

void send_answer(CommandContext& context, platform::Responder& responder, Result<Answer> result)
{
    if (context.deferred())
        return;
    if (!result) {
        responder.error(std::move(result.error()));
        return;
    }
    std::visit(
        [&responder](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, nlohmann::json>)
                responder.json(value);
            else if constexpr (std::is_same_v<T, JsonText>)
                responder.json(std::move(value.text));
            else
                responder.bytes(std::move(value));
        },
        *result);
}

} // namespace quorvane_desktop
