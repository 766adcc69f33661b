#include "account/cloud.h"

#include <gtest/gtest.h>

namespace quorvane_desktop::account {
namespace {

struct PathCase {
    const char* name;
    std::string path;
    bool allowed;
};

class CloudPath : public ::testing::TestWithParam<PathCase> { };

TEST_P(CloudPath, FollowsTheSyncRules)
{
    EXPECT_EQ(is_cloud_path_allowed(GetParam().path), GetParam().allowed) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, CloudPath,
    ::testing::Values(PathCase { "sync_prefix_alone", "/api/v1/sync/", true },
        PathCase { "sync_item_with_query", "/api/v1/sync/drawings/7?since=3&x=a%20b", true },
        PathCase { "me", "/api/v1/me", true }, PathCase { "me_with_query", "/api/v1/me?fields=email", true },
        PathCase { "me_then_slash", "/api/v1/me/", false }, PathCase { "me_then_letter", "/api/v1/mex", false },
        PathCase { "sync_without_its_slash", "/api/v1/sync", false },
        PathCase { "sync_lookalike", "/api/v1/syncs/", false },
        PathCase { "another_api_path", "/api/v1/logout", false }, PathCase { "empty", "", false },
        PathCase { "other_host", "//elsewhere.test/api/v1/sync/", false },
        PathCase { "absolute_address", "https://elsewhere.test/api/v1/sync/", false },
        PathCase { "dot_dot", "/api/v1/sync/../logout", false },
        PathCase { "dot_dot_in_a_name", "/api/v1/sync/a..b", false },
        PathCase { "fragment", "/api/v1/sync/a#b", false }, PathCase { "backslash", "/api/v1/sync/a\\b", false },
        PathCase { "escaped_slash_upper", "/api/v1/sync/a%2Fb", false },
        PathCase { "escaped_slash_lower", "/api/v1/sync/a%2fb", false },
        PathCase { "escaped_dot", "/api/v1/sync/%2E%2E/logout", false },
        PathCase { "escaped_backslash", "/api/v1/sync/a%5cb", false },
        PathCase { "escaped_slash_in_me_query", "/api/v1/me?next=%2F", false },
        PathCase { "escaped_percent_then_2f", "/api/v1/sync/a%252fb", true },
        PathCase { "blank", "/api/v1/sync/a b", false }, PathCase { "tab", "/api/v1/sync/a\tb", false },
        PathCase { "line_break", "/api/v1/sync/a\nb", false }, PathCase { "delete_byte", "/api/v1/sync/a\x7f", false },
        PathCase { "non_ascii", "/api/v1/sync/caf\xc3\xa9", false }),
    [](const auto& info) { return std::string(info.param.name); });

platform::Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    platform::Headers headers;
    for (const auto& [name, value] : entries)
        headers.add(name, value);
    return headers;
}

TEST(CloudCall, ReadsMethodPathAndContentTypeInTheirOrder)
{
    struct Case {
        platform::Headers headers;
        Result<CloudCall> expected;
    };
    const std::string sync = "/api/v1/sync/x";
    const Case cases[] = {
        { headers_of({ { "x-qv-path", sync } }), CloudCall { "GET", sync, "application/octet-stream" } },
        { headers_of({ { "X-QV-Method", "post" }, { "x-qv-path", sync }, { "x-qv-content-type", "text/plain\tx" } }),
            CloudCall { "POST", sync, "text/plain\tx" } },
        // An empty method stays empty and is refused later, once a token is known to be there.
        { headers_of({ { "x-qv-method", "" }, { "x-qv-path", sync } }),
            CloudCall { "", sync, "application/octet-stream" } },
        // A method or content type that is not text counts as none.
        { headers_of(
              { { "x-qv-method", "p\xc3\xb6st" }, { "x-qv-path", sync }, { "x-qv-content-type", "a\r\nX-Evil: 1" } }),
            CloudCall { "GET", sync, "application/octet-stream" } },
        { headers_of({}), failure("missing path") },
        { headers_of({ { "x-qv-path", "/api/v1/sync/caf\xc3\xa9" } }), failure("missing path") },
        { headers_of({ { "x-qv-path", "/api/v1/sync/a\tb" } }), failure("not_allowed: only the sync API") },
        { headers_of({ { "x-qv-path", "/api/v1/logout" } }), failure("not_allowed: only the sync API") },
    };
    for (const auto& [headers, expected] : cases) {
        auto call = read_cloud_call(headers);
        ASSERT_EQ(call.has_value(), expected.has_value()) << (call ? call->path : call.error());
        if (!call) {
            EXPECT_EQ(call.error(), expected.error());
            continue;
        }
        EXPECT_EQ(call->method, expected->method);
        EXPECT_EQ(call->path, expected->path);
        EXPECT_EQ(call->content_type, expected->content_type);
    }
}

TEST(CloudFrame, HeadIsStatusLengthAndHeaderJson)
{
    EXPECT_EQ(reply_frame_head(200, reply_header_json({})), std::string("\x00\xc8\x00\x00\x00\x02{}", 8));
    const std::string json(300, 'j');
    EXPECT_EQ(reply_frame_head(65535, json), std::string("\xff\xff\x00\x00\x01\x2c", 6) + json);
}

TEST(CloudFrame, HeaderJsonShowsTheFirstTextValueOfEachListedHeaderSorted)
{
    const std::vector<platform::HttpHeader> headers {
        { "X-Quorvane-Version", "7" },
        { "Set-Cookie", "session=secret" },
        { "Content-Type", "application/json" },
        { "content-type", "text/html" },
        { "Retry-After", "caf\xc3\xa9" },
        { "X-Quorvane-Sha256", "ab\tcd" },
        { "Authorization", "Bearer x" },
    };
    EXPECT_EQ(reply_header_json(headers),
        R"({"content-type":"application/json","x-quorvane-sha256":"ab\tcd","x-quorvane-version":"7"})");
    // The first value decides, also when it is not text and a later one is.
    EXPECT_EQ(reply_header_json({ { "Retry-After", "\x01" }, { "Retry-After", "5" } }), "{}");
}

TEST(CloudFrame, OnlyTheFourTokenCodesOfA401SignOut)
{
    struct Case {
        std::string body;
        bool dead;
    };
    const Case cases[] = {
        { R"({"code":"token_revoked"})", true },
        { R"({"code":"token_expired","message":"x"})", true },
        { R"({"code":"invalid_token"})", true },
        { R"({"code":"account_inactive"})", true },
        { R"({"code":"not_a_member"})", false },
        { R"({"code":"TOKEN_EXPIRED"})", false },
        { R"({"data":{"code":"token_expired"}})", false },
        { R"(["token_expired"])", false },
        { R"({"code":1})", false },
        { "token_expired", false },
        { "", false },
        // Deeper than any answer of the website's: read as no answer, never walked.
        { R"({"code":"token_expired","more":)" + std::string(200, '[') + std::string(200, ']') + "}", false },
        { R"({"code":"token_expired","more":)" + std::string(100, '[') + std::string(100, ']') + "}", true },
    };
    for (const auto& [body, dead] : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
        EXPECT_EQ(says_token_is_dead({ bytes, body.size() }), dead) << body;
    }
}

TEST(CloudFrame, CallsWithJsonSendItsTextAndNothingForNull)
{
    EXPECT_EQ(json_call_body(nullptr), "");
    EXPECT_EQ(json_call_body(nlohmann::json { { "b", 1 }, { "a", "x" } }), R"({"a":"x","b":1})");
}

} // namespace
} // namespace quorvane_desktop::account
