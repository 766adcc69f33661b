#pragma once

#include "platform/base/result.h"
#include "platform/net/http_client.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::account {

// The most of an account answer's body that is read as JSON.
inline constexpr std::size_t json_answer_limit = 10 * 1024 * 1024;

// A fresh client with the shell's user agent, the environment's proxy and the one 60-second limit per call.
platform::HttpClient new_web_agent();

// The answer's body as JSON; a body over the limit, cut short or not JSON is null.
nlohmann::json read_json_answer(const platform::HttpResponse& response);

// Lenient lookups: a missing key, another type, or a lookup in something that is not an object give none.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);
std::optional<std::uint64_t> non_negative_integer_member(const nlohmann::json& value, std::string_view key);

// A POST of object written compactly with sorted keys, labelled as UTF-8 JSON.
platform::HttpRequest json_post(std::string url, const nlohmann::json& object);

// Sends request with "Authorization: Bearer <token>"; the header value lives only for this call.
Result<platform::HttpResponse> send_with_token(
    platform::HttpClient& client, platform::HttpRequest request, std::string_view token, std::size_t body_limit);

// Who is signed in: {"email": …, "name": …} copied from the website's "data"."user", null where missing. Fails with
// the transport's text, or with the status number when it is not 200.
Result<nlohmann::json> fetch_account_user(const std::string& site, std::string_view token);

// Ends this computer's sign-in on the website; true when the website took note (below 300, or 401).
bool logout_on_website(const std::string& site, std::string_view token);

} // namespace quorvane_desktop::account
