/*
 * Talks to the account website over HTTP. Each call builds its own client and request. A token
 * rides along as a bearer header only while one send runs, and answers are read as JSON under a
 * depth limit. The lenient lookups let callers pull fields out of whatever came back without
 * checking types first: fetch_account_user uses them to copy email and name out of data.user, and
 * logout_on_website only reports whether the website accepted the logout.
 */
#include "account/website.h"

#include "config/app_config.h"
#include "platform/base/secret_text.h"
#include "platform/json/json.h"

namespace quorvane_desktop::account {

platform::HttpClient new_web_agent()
{
    return platform::HttpClient(
        platform::HttpClientOptions { std::string(config::user_agent), std::chrono::seconds(60) });
}

nlohmann::json read_json_answer(const platform::HttpResponse& response)
{
    // An over-limit body counts as no answer rather than being parsed cut short; the null it gives
    // makes every later member lookup give none.
    if (response.body_over_limit)
        return nullptr;
    // The website's answers are read with the bridge's depth limit: a deeper one is no usable answer, and the user
    // object copied out of it can never nest without bound.
    auto parsed = platform::json::parse_bounded(response.body);
    if (!parsed)
        return nullptr;
    return std::move(*parsed);
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key)
{
    // This keeps a null body from read_json_answer, or an array or string, from being searched:
    // the lookup simply gives none.
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key)
{
    const auto* found = member(value, key);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer_member(const nlohmann::json& value, std::string_view key)
{
    const auto* found = member(value, key);
    if (!found)
        return std::nullopt;
    // A non-negative parsed integer can arrive as either unsigned or signed. A signed -3 fails the
    // check below, and a float such as 2.0 is neither kind, so both give none.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return std::uint64_t(found->get<std::int64_t>());
    return std::nullopt;
}

platform::HttpRequest json_post(std::string url, const nlohmann::json& object)
{
    platform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({ "Content-Type", "application/json; charset=utf-8" });
    // Indent -1 writes it compactly, and replace turns invalid UTF-8 in a string into U+FFFD
    // instead of throwing while the body is written.
    request.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

Result<platform::HttpResponse> send_with_token(
    platform::HttpClient& client, platform::HttpRequest request, std::string_view token, std::size_t body_limit)
{
    std::string value = "Bearer ";
    value.append(token);
    request.headers.push_back({ "Authorization", std::move(value) });
    auto response = client.send(request, body_limit);
    // Overwrites the header copy of the token held in this by-value request before the request is
    // destroyed.
    platform::wipe(request.headers.back().value);
    return response;
}

Result<nlohmann::json> fetch_account_user(const std::string& site, std::string_view token)
{
    auto client = new_web_agent();
    platform::HttpRequest request;
    request.url = site + "/api/v1/me";
    QV_TRY_ASSIGN(auto response, send_with_token(client, std::move(request), token, json_answer_limit));
    // The failure text is only the number, for example "401".
    if (response.status != 200)
        return failure(std::to_string(response.status));
    // A body that is not JSON leaves body null, so the loop fills both fields with null and the
    // call still succeeds.
    const auto body = read_json_answer(response);
    const nlohmann::json* user = nullptr;
    if (const auto* data = member(body, "data"))
        user = member(*data, "user");
    nlohmann::json result = nlohmann::json::object();
    for (const char* key : { "email", "name" }) {
        const auto* field = user ? member(*user, key) : nullptr;
        result[key] = field ? *field : nlohmann::json(nullptr);
    }
    return result;
}

bool logout_on_website(const std::string& site, std::string_view token)
{
    auto client = new_web_agent();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = site + "/api/v1/logout";
    auto response = send_with_token(client, std::move(request), token, 0);
    // A transport failure gives false; a 401 counts as taken note of, alongside any status below
    // 300.
    return response && (response->status < 300 || response->status == 401);
}

} // namespace quorvane_desktop::account
