#include "platform/net/http_client.h"
#include "support/stand_in_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stop_token>
#include <thread>

namespace quorvane_desktop::platform {
namespace {

using testkit::NoProxyEnvironment;
using testkit::RawServer;
using testkit::ScopedEnv;
using testkit::StandInReply;
using testkit::StandInServer;
using namespace std::chrono_literals;

HttpClient make_client(std::chrono::milliseconds timeout = 60s)
{
    // The user agent given here is what the server must see as User-Agent in the first test;
    // timeout bounds the whole call, not each read.
    return HttpClient(HttpClientOptions { "Quorvane-desktop/0.4.0", timeout });
}

TEST(HttpClient, SendsMethodBodyHeadersAndUserAgent)
{
    NoProxyEnvironment clean;
    StandInServer site;
    site.on("POST /api/v1/device/code", [](const auto&) { return StandInReply { 200, R"({"data":{}})" }; });
    auto client = make_client();
    HttpRequest request;
    request.method = "POST";
    request.url = site.base() + "/api/v1/device/code";
    request.headers = { { "Content-Type", "application/json; charset=utf-8" }, { "Authorization", "Bearer qvt_x" } };
    request.body = R"({"a":1})";
    auto response = client.send(request, 1024);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"data":{}})");
    ASSERT_NE(response->header("content-type"), nullptr);
    // Both spellings find the same header, so header lookup on a response ignores case.
    EXPECT_EQ(*response->header("Content-Type"), "application/json");

    auto seen = site.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("user-agent"), "Quorvane-desktop/0.4.0");
    EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen.header("authorization"), "Bearer qvt_x");
    // The server saw no Expect value, so the client sends the body with its request instead of
    // waiting for a 100 Continue.
    EXPECT_EQ(seen.header("expect"), "");
}

TEST(HttpClient, EmptyPostCarriesNoFormContentType)
{
    NoProxyEnvironment clean;
    StandInServer site;
    site.on("POST /api/v1/logout", [](const auto&) { return StandInReply { 204, "" }; });
    auto client = make_client();
    // Aggregate order is method, url, headers, body; a body limit of 0 is enough because a 204
    // carries no body.
    auto response = client.send({ "POST", site.base() + "/api/v1/logout", {}, "" }, 0);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 204);
    const auto seen = site.requests().at(0);
    EXPECT_EQ(seen.header("content-type"), "");
    // An empty POST still states its length as 0 while sending no Content-Type of its own.
    EXPECT_EQ(seen.header("content-length"), "0");
}

TEST(HttpClient, ErrorStatusesAndRedirectsAreAnswers)
{
    NoProxyEnvironment clean;
    StandInServer site;
    for (int status : { 201, 302, 401, 404, 429, 500, 503 }) {
        // Each pass registers a new handler for the same route, and the status check shows the
        // newest one answers.
        site.on("GET /s", [status](const auto&) {
            StandInReply reply { status, R"({"code":"x"})" };
            reply.headers = { { "Location", "/elsewhere" } };
            return reply;
        });
        auto client = make_client();
        auto response = client.send({ "GET", site.base() + "/s", {}, "" }, 1024);
        ASSERT_TRUE(response) << status << ": " << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, R"({"code":"x"})") << status;
    }
    // Every reply carried a Location header, yet the client never asked for it, so 302 is returned
    // like any other status.
    EXPECT_EQ(site.count("GET /elsewhere"), 0u);
}

TEST(HttpClient, BodyStopsAtTheLimit)
{
    NoProxyEnvironment clean;
    StandInServer site;
    site.on("GET /big", [](const auto&) { return StandInReply { 200, std::string(11, 'x') }; });
    auto client = make_client();
    struct Case {
        std::size_t limit;
        bool over;
        std::size_t kept;
    };
    // With an 11-byte body: limit 11 keeps all 11 and is not over; limit 10 keeps 10 and flags
    // over; limit 0 keeps nothing and flags over. Each is still a successful 200 response, not an
    // error.
    for (const Case& c : { Case { 11, false, 11 }, Case { 10, true, 10 }, Case { 0, true, 0 } }) {
        auto response = client.send({ "GET", site.base() + "/big", {}, "" }, c.limit);
        ASSERT_TRUE(response) << c.limit << ": " << response.error();
        EXPECT_EQ(response->body_over_limit, c.over) << c.limit;
        EXPECT_EQ(response->body.size(), c.kept) << c.limit;
        EXPECT_EQ(response->status, 200);
    }
}

TEST(HttpClient, OneTimeLimitForTheWholeCall)
{
    NoProxyEnvironment clean;
    StandInServer site;
    site.on("GET /slow", [](const auto&) {
        StandInReply reply { 200, "{}" };
        reply.delay = 600s;
        return reply;
    });
    // The 400 ms limit is far below the 600 s delay, so only the client's own limit can end this
    // call.
    auto client = make_client(400ms);
    auto response = client.send({ "GET", site.base() + "/slow", {}, "" }, 1024);
    ASSERT_FALSE(response);
    // Matching "imed out" accepts the message with either capital or small first letter.
    EXPECT_NE(response.error().find("imed out"), std::string::npos) << response.error();
    // The limit ended the call, not the website's answer, which it still holds.
    EXPECT_EQ(site.answered("GET /slow"), 0u);
}

TEST(HttpClient, TransportFailuresAreFailures)
{
    NoProxyEnvironment clean;
    RawServer garbage("this is not HTTP\r\n\r\n");
    RawServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":");
    int closed_port;
    {
        StandInServer gone;
        // The port of a server already destroyed at the end of its scope, which the test expects
        // to refuse the connection.
        closed_port = gone.port();
    }
    const std::string urls[] = {
        garbage.base() + "/",
        cut_short.base() + "/",
        "http://127.0.0.1:" + std::to_string(closed_port) + "/",
        // A plain HTTP server does not speak TLS.
        "https" + cut_short.base().substr(4) + "/",
        // Only web addresses are fetched.
        "file:///etc/hostname",
    };
    for (const auto& url : urls) {
        auto client = make_client(5s);
        auto response = client.send({ "GET", url, {}, "" }, 1024);
        ASSERT_FALSE(response) << url;
        EXPECT_FALSE(response.error().empty()) << url;
    }
}

// Keeps what a streamed answer hands over, and can stop it after a number of body bytes.
struct RecordingSink : HttpSink {
    long status = -1;
    std::vector<HttpHeader> headers;
    std::string body;
    int begins = 0;
    // SIZE_MAX means take never asks to stop; a smaller value makes take return false once that
    // many bytes have arrived.
    std::size_t stop_after = SIZE_MAX;

    bool begin(long code, const std::vector<HttpHeader>& seen) override
    {
        ++begins;
        status = code;
        headers = seen;
        return true;
    }
    bool take(std::span<const std::uint8_t> bytes) override
    {
        // Body bytes must only come after exactly one begin call.
        EXPECT_EQ(begins, 1);
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Returning false asks the client to end the transfer, which the last stream test expects
        // to make the call fail.
        return body.size() < stop_after;
    }
};

TEST(HttpClient, StreamsTheAnswerAfterItsHeadersAndSendsTheBodyInPlace)
{
    NoProxyEnvironment clean;
    StandInServer site;
    // Just over 3 MiB with varied bytes, so a lost, repeated or reordered piece of the echoed body
    // shows in the comparison.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + 7);
    site.on("POST /echo", [](const testkit::StandInRequest& request) {
        return StandInReply { 201, request.body, "application/octet-stream", { { "X-Seen", "1" } } };
    });
    site.on("GET /empty", [](const auto&) { return StandInReply { 204, "" }; });
    auto client = make_client();
    for (std::size_t size : { std::size_t(0), std::size_t(1), big.size() }) {
        RecordingSink sink;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(big.data());
        auto status
            = client.stream({ "POST", site.base() + "/echo", {}, "ignored" }, { bytes, size }, sink, big.size());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 201);
        EXPECT_EQ(sink.begins, 1);
        EXPECT_EQ(sink.status, 201);
        EXPECT_TRUE(sink.body == big.substr(0, size)) << size;
        // The server received exactly size bytes, confirming the "ignored" string was never sent.
        EXPECT_EQ(site.requests().back().body.size(), size);
    }
    // An answer without a body still hands over its status and headers, once.
    RecordingSink empty;
    ASSERT_TRUE(client.stream({ "GET", site.base() + "/empty", {}, "" }, {}, empty, 10));
    EXPECT_EQ(empty.begins, 1);
    EXPECT_EQ(empty.status, 204);
}

TEST(HttpClient, StreamFailsOverItsLimitCutShortOrStopped)
{
    NoProxyEnvironment clean;
    StandInServer site;
    site.on("GET /big", [](const auto&) { return StandInReply { 200, std::string(5000, 'x') }; });
    // Announces 5000 bytes against a 4999 limit but sends only two; undeclared sends 5000 bytes
    // with no length until close.
    RawServer declared("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nxx");
    RawServer undeclared("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'y'));
    RawServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    auto client = make_client(5s);
    for (const auto& url : { declared.base() + "/", undeclared.base() + "/", site.base() + "/big" }) {
        RecordingSink sink;
        auto status = client.stream({ "GET", url, {}, "" }, {}, sink, 4999);
        ASSERT_FALSE(status) << url;
        // Whatever the failure, the sink never holds more than the limit.
        EXPECT_LE(sink.body.size(), 4999u) << url;
    }
    RecordingSink exact;
    // A body of exactly the limit succeeds, so the limit is inclusive.
    EXPECT_TRUE(client.stream({ "GET", site.base() + "/big", {}, "" }, {}, exact, 5000));
    EXPECT_EQ(exact.body.size(), 5000u);

    RecordingSink cut;
    auto status = client.stream({ "GET", cut_short.base() + "/", {}, "" }, {}, cut, 1000);
    ASSERT_FALSE(status);
    // Content-Length 100 with 10 bytes sent leaves 100 - 10 = 90, which the error text must
    // report.
    EXPECT_NE(status.error().find("90 bytes remaining"), std::string::npos) << status.error();

    RecordingSink stopping;
    stopping.stop_after = 1;
    // stop_after = 1 makes the first take return false, and the stream reports that stop as a
    // failure.
    EXPECT_FALSE(client.stream({ "GET", site.base() + "/big", {}, "" }, {}, stopping, 10000));
}

struct ProxyCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> environment;
    bool via_proxy;
};

class HttpClientProxy : public testing::TestWithParam<ProxyCase> { };

TEST_P(HttpClientProxy, FollowsTheVariablesInTheirOrder)
{
    NoProxyEnvironment clean;
    StandInServer site;
    StandInServer proxy;
    site.on("GET /where", [](const auto&) { return StandInReply { 200, "direct" }; });
    proxy.on("GET /where", [](const auto&) { return StandInReply { 200, "proxy" }; });
    // A proxy that does not exist: choosing it fails the request.
    const std::string nowhere = "http://127.0.0.1:1";
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : GetParam().environment) {
        std::string text = value;
        // "PROXY" and "NOWHERE" in a case are placeholders replaced with the working proxy and the
        // refusing one.
        if (text == "PROXY")
            text = proxy.base();
        else if (text == "NOWHERE")
            text = nowhere;
        set.push_back(std::make_unique<ScopedEnv>(name, text));
    }
    auto client = make_client(5s);
    auto response = client.send({ "GET", site.base() + "/where", {}, "" }, 1024);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, GetParam().via_proxy ? "proxy" : "direct");
    if (GetParam().via_proxy) {
        // The proxy must be asked for the site's own host and port, showing the request was
        // forwarded rather than aimed at the proxy.
        EXPECT_EQ(proxy.requests().at(0).authority, "127.0.0.1:" + std::to_string(site.port()));
    }
}

// The cases fix the order: ALL_PROXY before HTTPS_PROXY before HTTP_PROXY for a plain request,
// upper case before lower, an empty variable passed over, and NO_PROXY before no_proxy even when
// only no_proxy would match; each label becomes the test name.
INSTANTIATE_TEST_SUITE_P(HttpClient, HttpClientProxy,
    testing::Values(ProxyCase { "none", {}, false }, ProxyCase { "http_proxy", { { "http_proxy", "PROXY" } }, true },
        ProxyCase {
            "https_proxy_serves_plain_requests", { { "HTTPS_PROXY", "PROXY" }, { "HTTP_PROXY", "NOWHERE" } }, true },
        ProxyCase { "all_proxy_first", { { "ALL_PROXY", "PROXY" }, { "HTTPS_PROXY", "NOWHERE" } }, true },
        ProxyCase { "upper_case_before_lower", { { "HTTPS_PROXY", "PROXY" }, { "https_proxy", "NOWHERE" } }, true },
        ProxyCase { "empty_variable_gives_no_proxy", { { "ALL_PROXY", "" }, { "HTTP_PROXY", "PROXY" } }, true },
        ProxyCase { "no_proxy_bypasses", { { "HTTP_PROXY", "NOWHERE" }, { "NO_PROXY", "127.0.0.1" } }, false },
        ProxyCase {
            "lower_no_proxy_when_upper_unset", { { "HTTP_PROXY", "NOWHERE" }, { "no_proxy", "127.0.0.1" } }, false },
        ProxyCase { "upper_no_proxy_wins",
            { { "HTTP_PROXY", "PROXY" }, { "NO_PROXY", "example.invalid" }, { "no_proxy", "127.0.0.1" } }, true }),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane_desktop::platform

namespace quorvane_desktop::platform {
namespace {

// A stop ends a transfer that the server holds, long before its time limit, on the thread's own token as well as
// on one given; a token stopped before the call sends nothing.
TEST(HttpClient, AStopCutsAHeldTransferShort)
{
    NoProxyEnvironment clean;
    StandInServer site;
    // The server holds the answer back without holding its own thread.
    site.on("GET /held", [](const auto&) { return StandInReply { 200, "late", "text/plain", {}, 600s }; });
    // The first pass stops through the token passed to send, the second through a ScopedStopToken
    // installed on the calling thread.
    for (bool thread_token : { false, true }) {
        std::stop_source stop;
        // Left empty unless the caller thread assigns it, so a call that never returned fails the
        // check at the end.
        std::optional<Result<HttpResponse>> result;
        std::thread caller([&] {
            auto client = make_client();
            const HttpRequest request { "GET", site.base() + "/held", {}, "" };
            if (thread_token) {
                const ScopedStopToken scoped(stop.get_token());
                result = client.send(request, 1024);
            } else {
                result = client.send(request, 1024, stop.get_token());
            }
        });
        // Arrivals add up across passes, so the second pass waits for the second GET /held before
        // stopping.
        ASSERT_TRUE(site.wait_for("GET /held", thread_token ? 2 : 1));
        stop.request_stop();
        caller.join();
        // The call ended while the website still held its answer.
        EXPECT_EQ(site.answered("GET /held"), 0u);
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        // A stop ends the call with the client's fixed cut_short_text rather than a transport
        // message.
        EXPECT_EQ(result->error(), HttpClient::cut_short_text);
    }
    std::stop_source stopped;
    stopped.request_stop();
    auto client = make_client();
    auto refused = client.send({ "GET", site.base() + "/held", {}, "" }, 1024, stopped.get_token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HttpClient::cut_short_text);
    // Two arrivals from the loop and none from this call: a token already stopped means nothing is
    // sent.
    EXPECT_EQ(site.count("GET /held"), 2u);
}

} // namespace
} // namespace quorvane_desktop::platform
