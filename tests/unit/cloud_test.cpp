/*
 * Tests the cloud pass-through: which paths a page may call, how a call is read from request
 * headers, how a reply is framed for the page, which 401 bodies count as a dead token, and how
 * replies share a fixed memory budget. read_cloud_call turns headers into a CloudCall, and
 * send_cloud_call sends it and returns a frame. The frame's head holds the status, the length of
 * the header JSON and that JSON, followed by the body. While a reply is read its growth is bounded
 * by a ReplyMemory shared by all replies. The last test runs odd replies from a raw local server.
 */
#include "account/cloud.h"
#include "support/stand_in_server.h"
#include "support/wait.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop::account {
namespace {

// name becomes the suffix of each generated test's name, so it must be a valid test name.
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

// Only "/api/v1/me", with or without a query, and paths under "/api/v1/sync/" pass. The check
// reads the raw text, so dot-dot, '#', backslash, escaped slash, dot or backslash in either case,
// blanks, controls, DEL and non-ASCII bytes are refused. "%252f" passes because "%25" followed by
// "2f" holds no "%2f".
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

// Adds entries in the given order, so cases can set up several headers with one call.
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
    // Method defaults to GET and is upper-cased; content type defaults to application/octet-stream
    // and may hold a tab. A non-ASCII path counts as no path at all, while a text path outside the
    // rules is refused as not allowed.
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
    // The head is a two-byte big-endian status, then a four-byte big-endian JSON length, then the
    // JSON. 200 is 0x00C8 and "{}" has length 2.
    EXPECT_EQ(reply_frame_head(200, reply_header_json({})), std::string("\x00\xc8\x00\x00\x00\x02{}", 8));
    const std::string json(300, 'j');
    // 65535 fills both status bytes, and the 300-byte JSON gives length 0x0000012C.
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
    // Only listed headers are shown, with lower-case names in sorted order and the first value of
    // each. Set-Cookie and Authorization never appear. A Retry-After with non-ASCII bytes is left
    // out, and a tab inside a value counts as text.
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
    // Only a top-level "code" string that exactly matches one of the four lower-case codes counts.
    // Nested codes, other types, and bodies that are not JSON do not. The two nesting rows show
    // that 100 levels are read and 200 are refused as no answer.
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
        // says_token_is_dead takes a byte span, so the text is viewed as bytes without copying.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
        EXPECT_EQ(says_token_is_dead({ bytes, body.size() }), dead) << body;
    }
}

TEST(CloudFrame, CallsWithJsonSendItsTextAndNothingForNull)
{
    EXPECT_EQ(json_call_body(nullptr), "");
    // Object keys come out sorted, so "a" precedes "b" whatever the order they were built in.
    EXPECT_EQ(json_call_body(nlohmann::json { { "b", 1 }, { "a", "x" } }), R"({"a":"x","b":1})");
}

// Whether a reply's growth is granted at once: with no time to wait, a growth that could leave replies waiting on
// each other for good is refused.
TEST(ReplyMemory, GrantsWhatLeavesEveryReplyAbleToFinish)
{
    struct Holder {
        std::size_t most;
        std::size_t held;
    };
    struct Case {
        const char* name;
        std::vector<Holder> others;
        std::size_t most;
        std::size_t grow;
        bool granted;
    };
    // The total is 10 in every case. In leaves_the_other_its_want the other holds 6 of 8 and this
    // one grows 2, so 8 are held and 2 are free; the other can finish with those 2 and release its
    // memory. Growing 3 leaves 1 free while the other still needs 2 and this one 5, so neither
    // could finish and the growth is refused. In four_small_ones, 4 held leaves 6 free, but each
    // could want 7 more.
    const Case cases[] = {
        { "alone_up_to_the_total", {}, 10, 10, true },
        { "alone_past_the_total", {}, 20, 11, false },
        { "past_its_own_most", {}, 4, 5, false },
        { "leaves_the_other_its_want", { { 8, 6 } }, 8, 2, true },
        { "would_leave_both_short", { { 8, 6 } }, 8, 3, false },
        { "the_other_holds_all_it_may", { { 4, 4 } }, 8, 6, true },
        { "two_small_ones", { { 8, 1 } }, 8, 1, true },
        { "four_small_ones_that_could_each_grow_too_far", { { 8, 1 }, { 8, 1 }, { 8, 1 } }, 8, 1, false },
        { "each_of_three_short", { { 6, 3 }, { 6, 3 } }, 6, 3, false },
    };
    // A deadline already past makes grow decide at once instead of waiting; the empty stop token
    // never asks it to stop.
    const auto past = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyMemory memory(10);
        std::vector<std::unique_ptr<ReplyMemory::Share>> others;
        for (const auto& other : c.others) {
            others.push_back(std::make_unique<ReplyMemory::Share>(memory, other.most));
            ASSERT_TRUE(others.back()->grow(other.held, {}, past));
        }
        ReplyMemory::Share share(memory, c.most);
        EXPECT_EQ(share.grow(c.grow, {}, past), c.granted);
        // A refused growth leaves the share holding nothing.
        EXPECT_EQ(share.held(), c.granted ? c.grow : 0);
    }
}

TEST(ReplyMemory, AReplyThatMustWaitGrowsOnceAnotherFinishesAndAStopEndsItsWait)
{
    ReplyMemory memory(10);
    auto first = std::make_unique<ReplyMemory::Share>(memory, 8);
    // first holds 6 of its 8, so a second growing 3 would leave 1 free while first needs 2 and
    // second 5, and second has to wait.
    ASSERT_TRUE(first->grow(6, {}, std::chrono::steady_clock::now()));
    // A deadline an hour away keeps the waits below from ending by time; only the release or the
    // stop ends them.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);

    ReplyMemory::Share second(memory, 8);
    auto grown = std::async(std::launch::async, [&] { return second.grow(3, {}, later); });
    // Waits until the other thread is blocked inside grow before checking that it has not
    // returned.
    ASSERT_TRUE(testkit::wait_until([&] { return memory.waiting() == 1; }));
    // Still waiting: nothing has changed that could let it grow.
    EXPECT_EQ(grown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(memory.held(), 6u);
    // Destroying first gives its 6 back, which lets second's growth of 3 go through.
    first.reset();
    EXPECT_TRUE(grown.get());
    EXPECT_EQ(memory.held(), 3u);

    // A third that cannot have its share is let go by a stop, holding nothing.
    ReplyMemory::Share third(memory, 10);
    std::stop_source stop;
    // A growth of 8 of its 10 would put 11 past the total of 10 while second holds 3, so third
    // waits.
    auto refused = std::async(std::launch::async, [&] { return third.grow(8, stop.get_token(), later); });
    ASSERT_TRUE(testkit::wait_until([&] { return memory.waiting() == 1; }));
    stop.request_stop();
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(third.held(), 0u);
    EXPECT_EQ(memory.held(), 3u);
}

// The bytes of a reply frame, read back from its memory file.
std::string frame_bytes(platform::OutgoingBytes& frame)
{
    // release_fd hands the descriptor over, so this function closes it after reading the frame
    // from offset 0.
    std::string bytes(frame.size(), '\0');
    const int fd = frame.release_fd();
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

// Replies that no website should send, and what the page is handed for each: the frame's header JSON and body, or
// the error text.
TEST(CloudReplies, OddRepliesAreFramedOrFailWithTheirReason)
{
    // Clears the proxy variables for the length of the test so the call goes straight to the local
    // server.
    testkit::ScopedEnv vars[]
        = { { "ALL_PROXY", std::nullopt }, { "all_proxy", std::nullopt }, { "HTTPS_PROXY", std::nullopt },
              { "https_proxy", std::nullopt }, { "HTTP_PROXY", std::nullopt }, { "http_proxy", std::nullopt } };
    using End = testkit::RawServer::End;
    using namespace std::string_literals;
    constexpr std::size_t mib = 1024 * 1024;
    struct Case {
        const char* name;
        std::string head;
        std::size_t filler;
        End end;
        // The frame's header JSON and body, or the start of the error text.
        std::optional<std::pair<std::string, std::string>> frame;
        std::string error;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // The body limit is 209715200 bytes, 200 MiB. The undeclared case goes past it with 300 MiB of
    // filler, while a Content-Length of 300 MiB is refused on its own with only 1 MiB sent. The
    // header limit is 102400 bytes, so a 200 KiB line is refused. In bytes_outside_text only
    // Retry-After survives, trimmed to "7"; the other three values hold bytes outside text and are
    // dropped.
    const Case cases[] = {
        { "undeclared_past_the_limit", ok + "Connection: close\r\n\r\n", 300 * mib, End::close, std::nullopt,
            "network: the answer's body is longer than 209715200 bytes" },
        { "declared_past_the_limit", ok + "Content-Length: 314572800\r\n\r\n", mib, End::close, std::nullopt,
            "network: the answer's body is longer than 209715200 bytes" },
        { "reset_mid_body", ok + "Content-Length: 8388608\r\n\r\n", mib, End::reset, std::nullopt,
            "network: Recv failure: Connection reset by peer" },
        { "header_line_of_200_kb", ok + "X-Big: " + std::string(200 * 1024, 'b') + "\r\nContent-Length: 2\r\n\r\nok", 0,
            End::close, std::nullopt, "network: a header of the answer is longer than the limit of 102400 bytes" },
        { "bytes_outside_text",
            ok
                + "Content-Type: \xff\xfe\x01\r\nRetry-After:\t 7 \t\r\nX-Quorvane-Version: 1\x7f\r\n"
                  "X-Quorvane-Sha256: a\rb\r\nContent-Length: 2\r\n\r\nok",
            0, End::close, std::pair<std::string, std::string> { R"({"retry-after":"7"})", "ok" }, "" },
        { "line_without_a_name", ok + "no colon here\r\nContent-Length: 2\r\n\r\nok", 0, End::close, std::nullopt,
            "network: Header without colon" },
        { "nul_in_a_header", ok + "X-A: a\0b\r\nContent-Length: 2\r\n\r\nok"s, 0, End::close, std::nullopt,
            "network: Nul byte in header" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::RawServer server(c.head, c.filler, c.end);
        ReplyMemory memory(cloud_replies_memory);
        // A GET with an empty content type; "qvt_x" serves as the token for the call.
        auto reply = send_cloud_call(server.base(), "qvt_x", CloudCall { "GET", "/api/v1/sync/x", "" }, {}, &memory);
        if (c.frame) {
            ASSERT_TRUE(reply) << reply.error();
            const std::string bytes = frame_bytes(reply->frame);
            EXPECT_EQ(bytes, reply_frame_head(200, c.frame->first) + c.frame->second);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
        }
        // Whether the call succeeded or failed, no bytes stay counted against the memory once
        // send_cloud_call returns.
        EXPECT_EQ(memory.held(), 0u);
    }
}

} // namespace
} // namespace quorvane_desktop::account
