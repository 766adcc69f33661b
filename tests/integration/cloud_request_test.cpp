/*
 * Drives the shell's cloud request command end to end: a page script calls
 * quorvaneDesktop.cloud.request, the shell checks the path and method, adds the bearer token read
 * from the secret store and forwards the call to a local website server, and the page gets back
 * the status, the lowercased headers and the body. The CloudRequest fixture loads the page, stores
 * the token under the account's credential entry and moves it when the site changes. Tests cover
 * byte-exact bodies both ways, which headers and paths reach the site, how 401 replies affect the
 * signed-in state, malformed replies, and calls the website holds while other commands go on.
 */
#include "account/account.h"
#include "integration/support/account_shell.h"
#include "platform/secret/secret_store.h"
#include "support/stand_in_server.h"

#include <atomic>
#include <future>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop {
namespace {

using testkit::RawServer;
using testkit::StandInReply;
using testkit::StandInRequest;
using testkit::StandInServer;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1024 * 1024;
// The token every forwarded request must carry, checked as "Bearer " followed by this text in the
// authorization header.
constexpr const char* token = "qvt_cloud-test-token";

// The page records every account status it is told, and has helpers for patterned bytes and for a call's outcome.
constexpr const char* cloud_page = R"(<!doctype html><script>
window.seen = [];
quorvaneDesktop.account.onChange(status => window.seen.push(status));
window.pattern = (size, seed) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; ++i) bytes[i] = (i * 131 + seed) & 255;
  return bytes;
};
window.isPattern = (bytes, seed) => {
  for (let i = 0; i < bytes.length; ++i) if (bytes[i] !== ((i * 131 + seed) & 255)) return false;
  return true;
};
window.outcome = async request => {
  try {
    const reply = await quorvaneDesktop.cloud.request(request);
    return { status: reply.status, headers: reply.headers, text: new TextDecoder().decode(reply.body) };
  } catch (e) {
    return { code: e.code, message: e.message };
  }
};
</script>)";

// Builds the same bytes as the page's window.pattern, so either side can check the other's data:
// byte i is (i * 131 + seed) & 255, so with seed 7, byte 1 is 138 and byte 2 is 269 & 255 = 13.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) & 255);
    return bytes;
}

// The shell on the cloud page, signed in with a token of the test's own unless told otherwise.
class CloudRequest : public testkit::AccountShellFixture {
protected:
    // Loads the cloud page first and then stores the token off the main thread, so the page's
    // status listener is already registered before any sign-in state exists.
    void start_shell(bool with_token = true)
    {
        AccountShellFixture::start_shell(cloud_page);
        if (with_token) {
            off_main([&] {
                ASSERT_TRUE(platform::SecretStore::shared().store(*account::credential_entry(*account), "test", token));
            });
        }
    }
    // The credential entry is named by the website's host and port, so the token moves along with the site.
    void point_at(const std::string& base)
    {
        // Deletes the token under the old site's entry before configuring, then stores it again
        // under the new one, so requests to the new base still carry the token and the old entry
        // keeps no copy.
        off_main([&] {
            account::delete_stored_token(*account);
            auto settings = account->settings();
            settings.site = base;
            account->configure(std::move(settings));
            ASSERT_TRUE(platform::SecretStore::shared().store(*account::credential_entry(*account), "test", token));
        });
    }
    bool token_stored()
    {
        return off_main([&] { return account::read_stored_token(*account).has_value(); });
    }
    nlohmann::json outcome(const nlohmann::json& request)
    {
        // The request is serialized to JSON and pasted into the script as an object literal; the
        // result is either { status, headers, text } or, when the call rejects, { code, message }.
        return js("return await outcome(" + request.dump() + ");");
    }
    std::string host() const { return account::website_host(website.base()); }
};

// Each size in a process of its own: the largest takes a while on a busy machine.
class CloudBodies : public CloudRequest, public ::testing::WithParamInterface<std::size_t> {
protected:
    // Runs one script with a 100 second limit; on no answer it records a failure and parses
    // "null", and parsing with exceptions off gives a discarded value rather than throwing on bad
    // text.
    nlohmann::json slow_js(const std::string& body)
    {
        auto text = testkit::call_js(view, body, 100s);
        EXPECT_TRUE(text) << "no answer to: " << body;
        return nlohmann::json::parse(text.value_or("null"), nullptr, false);
    }
};

TEST_P(CloudBodies, GoBothWaysByteForByte)
{
    const std::size_t size = GetParam();
    // Starts true and is cleared by the website's handler if any posted body differs from the
    // pattern, so one check after the call covers the bytes that arrived.
    std::atomic<bool> posted_as_sent { true };
    website.on("GET /api/v1/sync/blob", [size](const auto&) {
        return StandInReply { 200, pattern(size, 3), "application/octet-stream" };
    });
    website.on("POST /api/v1/sync/echo", [&, size](const StandInRequest& request) {
        if (request.body != pattern(size, 7))
            posted_as_sent = false;
        // Set-Cookie is sent but missing from the expected headers below, so the shell drops it
        // before the page sees the reply; the other names arrive lowercased.
        return StandInReply { 200, request.body, "application/octet-stream",
            { { "X-Quorvane-Sha256", "c0ffee" }, { "X-Quorvane-Version", "12" }, { "Set-Cookie", "s=1" } } };
    });
    start_shell();

    const auto posted = slow_js("const reply = await quorvaneDesktop.cloud.request({ method: 'post', path: "
                                "'/api/v1/sync/echo?n=1', body: pattern("
        + std::to_string(size)
        + ", 7) });"
          "return { status: reply.status, headers: reply.headers, size: reply.body.length,"
          " same: isPattern(reply.body, 7), own: reply.body.byteOffset === 0"
          " && reply.body.buffer.byteLength === reply.body.length };");
    // own checks that the reply's Uint8Array starts at offset 0 of a buffer of exactly its length.
    EXPECT_EQ(posted,
        (nlohmann::json { { "status", 200 },
            { "headers",
                { { "content-type", "application/octet-stream" }, { "x-quorvane-sha256", "c0ffee" },
                    { "x-quorvane-version", "12" } } },
            { "size", size }, { "same", true }, { "own", true } }));
    ASSERT_EQ(website.requests().size(), 1u);
    const auto seen = website.requests().back();
    EXPECT_EQ(seen.method, "POST");
    // The query ?n=1 is not part of the path the website records.
    EXPECT_EQ(seen.path, "/api/v1/sync/echo");
    EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(posted_as_sent);

    const auto got
        = slow_js("const reply = await quorvaneDesktop.cloud.request({ path: '/api/v1/sync/blob' });"
                  "return { status: reply.status, size: reply.body.length, same: isPattern(reply.body, 3),"
                  " own: reply.body.byteOffset === 0 && reply.body.buffer.byteLength === reply.body.length };");
    EXPECT_EQ(got, (nlohmann::json { { "status", 200 }, { "size", size }, { "same", true }, { "own", true } }));
    ASSERT_EQ(website.requests().size(), 2u);
    EXPECT_EQ(website.requests().back().method, "GET");
    // A GET with no body in the request reaches the site with an empty body.
    EXPECT_EQ(website.requests().back().body, "");
}

// Runs the test once for 0 bytes, 1 MiB and 64 MiB, named for example 1048576_bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, CloudBodies, ::testing::Values(std::size_t(0), mib, 64 * mib),
    [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

TEST_F(CloudRequest, OnlyTheShellSetsAuthorizationAndOnlyForTheSite)
{
    website.on("GET /api/v1/me", [](const auto&) { return StandInReply { 200, R"({"data":{}})" }; });
    website.on("POST /api/v1/sync/text", [](const StandInRequest& request) {
        return StandInReply { 200, request.header("content-type") + "|" + request.body, "text/plain" };
    });
    start_shell();
    // A page that calls the transport itself, with headers of its choosing, still gets only the shell's header.
    const auto answer = js("const frame = await window.__qvInternals.invoke('qv_cloud_request', new Uint8Array(0),"
                           " { headers: { 'x-qv-path': '/api/v1/me?x=1', authorization: 'Bearer forged',"
                           " Host: 'elsewhere.test', Cookie: 'c=1' } });"
                           "return new Uint8Array(frame).length;");
    const std::string expected_headers = R"({"content-type":"application/json"})";
    // The raw frame is six bytes plus the header JSON holding only content-type plus the reply
    // body, so the page's forged headers added nothing to what came back.
    EXPECT_EQ(answer, 6 + expected_headers.size() + std::string(R"({"data":{}})").size());
    ASSERT_FALSE(website.requests().empty());
    const auto seen = website.requests().back();
    // The query from x-qv-path is dropped, and the forged Authorization, Host and Cookie headers
    // do not reach the site.
    EXPECT_EQ(seen.path, "/api/v1/me");
    EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(seen.header("cookie"), "");
    EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(website.port()));

    // Text and JSON bodies keep the content types the page script gives them.
    EXPECT_EQ(outcome({ { "method", "POST" }, { "path", "/api/v1/sync/text" }, { "body", "héllo" } })["text"],
        "text/plain; charset=utf-8|héllo");
    // An object body is sent as JSON with application/json whatever contentType the page gives.
    EXPECT_EQ(outcome({ { "method", "POST" }, { "path", "/api/v1/sync/text" }, { "contentType", "text/x" },
                  { "body", { { "b", 1 } } } })["text"],
        "application/json|{\"b\":1}");

    const std::size_t before = website.requests().size();
    // Each of these is refused before anything is sent: another host, a path outside the sync
    // prefix, an escaped parent step, a space, and a userinfo-style prefix.
    for (const char* path : { "//elsewhere.test/api/v1/sync/", "/api/v1/logout", "/api/v1/sync/%2e%2e/logout",
             "/api/v1/sync/a b", "@elsewhere.test/api/v1/sync/" }) {
        EXPECT_EQ(outcome({ { "path", path } }),
            (nlohmann::json { { "code", "not_allowed" }, { "message", "not_allowed: only the sync API" } }))
            << path;
    }
    // A non-ASCII character gives a plain error with code "error" instead of not_allowed.
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/café" } }),
        (nlohmann::json { { "code", "error" }, { "message", "missing path" } }));
    EXPECT_EQ(outcome({ { "method", "PUT" }, { "path", "/api/v1/sync/x" } }),
        (nlohmann::json { { "code", "error" }, { "message", "only GET and POST" } }));
    // None of the refused calls reached the website.
    EXPECT_EQ(website.requests().size(), before);
}

// A hostile page's paths and methods: what passes the rules reaches the site alone, under its own host and with the
// shell's headers only; what fails them, or names another method, reaches nothing at all.
TEST_F(CloudRequest, HostilePageInputReachesOnlyTheSitesSyncPaths)
{
    start_shell();
    const std::string authority = "127.0.0.1:" + std::to_string(website.port());
    struct Passing {
        std::string path;
        // As the website's server hands it on: without the query, its escapes decoded once.
        std::string seen;
    } passing[] = {
        { "/api/v1/sync/a%0D%0AX-Evil:%201", "/api/v1/sync/a\r\nX-Evil: 1" },
        { "/api/v1/sync/x?@elsewhere.test", "/api/v1/sync/x" },
        { "/api/v1/sync/x?next=//elsewhere.test/&a=http://elsewhere.test", "/api/v1/sync/x" },
        { "/api/v1/sync/%252e%252e/logout", "/api/v1/sync/%2e%2e/logout" },
        { "/api/v1/sync/@elsewhere.test:1/x", "/api/v1/sync/@elsewhere.test:1/x" },
    };
    for (const auto& c : passing) {
        SCOPED_TRACE(c.path);
        const std::size_t before = website.requests().size();
        // The site has no route for these paths, so a 404 together with exactly one new recorded
        // request shows the call was forwarded once.
        EXPECT_EQ(outcome({ { "path", c.path } })["status"], 404);
        ASSERT_EQ(website.requests().size(), before + 1);
        const auto seen = website.requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, c.seen);
        EXPECT_EQ(seen.authority, authority);
        // The escaped CR LF stays inside the path and never becomes a header line of its own.
        EXPECT_EQ(seen.header("x-evil"), "");
        EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + token);
    }

    const std::size_t before = website.requests().size();
    // Fragments, parent steps in any escaped form, backslashes, upper case, absolute URLs, escaped
    // slashes and escaped question marks are all refused.
    for (const std::string& path :
        std::vector<std::string> { "/api/v1/sync/x#y", "/api/v1/me/../logout", "/api/v1/sync/.%2E/logout",
            "/api/v1/sync/%5C..%5Clogout", "/api/v1/me?next=..", "/API/V1/SYNC/x", "/api/v1/sync\\x",
            "http://" + authority + "/api/v1/sync/", "/api/v1/sync/%2f%2felsewhere.test", "/api/v1/me%3f" }) {
        EXPECT_EQ(outcome({ { "path", path } }),
            (nlohmann::json { { "code", "not_allowed" }, { "message", "not_allowed: only the sync API" } }))
            << path;
    }
    // Anything other than GET or POST is refused, including a whole request line placed in the
    // method field.
    for (const char* method : { "DELETE", "OPTIONS", "CONNECT", "TRACE", "GET /api/v1/logout HTTP/1.1", "GE T" }) {
        EXPECT_EQ(outcome({ { "method", method }, { "path", "/api/v1/sync/x" } }),
            (nlohmann::json { { "code", "error" }, { "message", "only GET and POST" } }))
            << method;
    }
    EXPECT_EQ(website.requests().size(), before);
}

TEST_F(CloudRequest, DeadTokenSignsEveryWindowOutAndOther401sKeepIt)
{
    // Two 401 replies in turn, one with an unrelated code and one that is not JSON; neither one
    // signs the account out.
    website.script("GET /api/v1/sync/kept", { { 401, R"({"code":"sync_locked"})" }, { 401, "not json" } });
    website.script("GET /api/v1/sync/dead", { { 401, R"({"code":"token_expired","message":"gone"})" } });
    start_shell();
    const nlohmann::json kept_frame = { { "status", 401 }, { "headers", { { "content-type", "application/json" } } },
        { "text", R"({"code":"sync_locked"})" } };
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/kept" } }), kept_frame);
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/kept" } })["text"], "not json");
    EXPECT_TRUE(token_stored());
    // No status change has reached the page yet.
    EXPECT_EQ(js("return window.seen.length;"), 0);

    // The frame is still answered, after every window was told.
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/dead" } })["status"], 401);
    // The status each window is told after the token_expired reply, with the website's host in the
    // message.
    const nlohmann::json revoked = { { "state", "signed_out" }, { "user", nullptr }, { "code", nullptr },
        { "verificationUri", nullptr }, { "expiresAt", nullptr }, { "reason", "revoked" },
        { "message",
            "This computer was signed out on " + host()
                + ". Sign in again to use your cloud drawings; nothing on this computer was lost." } };
    // Polls because the status arrives in the page on its own; it must be the only change seen.
    EXPECT_TRUE(testkit::wait_until([&] { return js("return window.seen;") == nlohmann::json::array({ revoked }); }));
    EXPECT_FALSE(token_stored());

    const std::size_t before = website.requests().size();
    // With the token gone the call is refused as signed_out and nothing is sent.
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/kept" } }),
        (nlohmann::json { { "code", "signed_out" }, { "message", "signed_out: sign in to " + host() + " first" } }));
    // Without a token the method is not looked at.
    EXPECT_EQ(outcome({ { "method", "" }, { "path", "/api/v1/sync/kept" } })["code"], "signed_out");
    EXPECT_EQ(website.requests().size(), before);
}

TEST_F(CloudRequest, BadRepliesAnswerNetworkErrorsAndLeaveTheStatus)
{
    // Declares 100 bytes but sends 10, so the reply is cut short.
    RawServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // Declares 209715201 bytes (200 MiB plus one) but sends ten.
    RawServer too_long("HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n0123456789");
    // A non-ASCII Content-Type is dropped from the reply's headers, while Retry-After passes.
    RawServer odd_header(
        "HTTP/1.1 200 OK\r\nContent-Type: caf\xc3\xa9\r\nRetry-After: 3\r\nContent-Length: 2\r\n\r\nok");
    start_shell();
    // Kept so the test can show that network errors never change the account status.
    const auto before = account::current_account_status(*account);
    for (const RawServer* server : { &cut_short, &too_long }) {
        point_at(server->base());
        const auto failed = outcome({ { "path", "/api/v1/sync/x" } });
        EXPECT_EQ(failed["code"], "network") << failed;
    }
    // A body of no declared length grows the frame's file step by step as it arrives.
    RawServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern(3 * mib + 5, 9));
    point_at(unsized.base());
    EXPECT_EQ(js("const reply = await quorvaneDesktop.cloud.request({ path: '/api/v1/sync/x' });"
                 "return [reply.status, reply.body.length, isPattern(reply.body, 9)];"),
        nlohmann::json({ 200, 3 * mib + 5, true }));
    point_at(odd_header.base());
    // Only retry-after survives; the body still arrives.
    EXPECT_EQ(outcome({ { "path", "/api/v1/sync/x" } }),
        (nlohmann::json { { "status", 200 }, { "headers", { { "retry-after", "3" } } }, { "text", "ok" } }));
    EXPECT_EQ(account::current_account_status(*account), before);
    EXPECT_TRUE(token_stored());
}

TEST_F(CloudRequest, StalledRequestsHoldUpNoOtherCommand)
{
    // The website holds the four answers until the other commands have been answered.
    website.on("GET /api/v1/sync/slow", [](const auto&) {
        // held makes the website keep the reply until the test releases it.
        StandInReply reply { 200, "late" };
        reply.held = true;
        return reply;
    });
    start_shell();
    js("window.slow = []; for (let i = 0; i < 4; ++i)"
       " window.slow.push(quorvaneDesktop.cloud.request({ path: '/api/v1/sync/slow' })); return null;");
    // All four calls are waiting at the site before the other commands start.
    ASSERT_TRUE(testkit::wait_until([&] { return website.count("GET /api/v1/sync/slow") == 4; }));
    const auto answers = js("return await Promise.all([quorvaneDesktop.account.status(),"
                            " quorvaneDesktop.readFile('/nowhere').catch(e => e.code), "
                            "quorvaneDesktop.account.status()]).then(a => a.length);");
    EXPECT_EQ(answers, 3);
    // The other three commands were answered while none of the four cloud replies had been sent.
    EXPECT_EQ(website.answered("GET /api/v1/sync/slow"), 0u);
    // Releasing them lets every held call finish with 200.
    website.release("GET /api/v1/sync/slow");
    EXPECT_EQ(
        js("return (await Promise.all(window.slow)).map(r => r.status);"), nlohmann::json({ 200, 200, 200, 200 }));
}

// However many cloud calls the website holds, the person's file and account commands are answered while every one
// of them is still held, and the held calls are all answered once the website lets them go.
TEST_F(CloudRequest, HeldCloudCallsLeaveTheOtherCommandsTheirThreads)
{
    website.on("GET /api/v1/sync/held", [](const auto&) {
        StandInReply reply { 200, "late" };
        reply.held = true;
        return reply;
    });
    start_shell();
    // Seventy calls are held at once, more than the four above; settled counts the ones that have
    // finished.
    js("window.settled = 0; window.held = []; for (let i = 0; i < 70; ++i)"
       " window.held.push(quorvaneDesktop.cloud.request({ path: '/api/v1/sync/held' })"
       ".then(r => { ++window.settled; return r.status; }));"
       " return null;");
    // Waits only until the first held call reaches the site, so the commands below run while calls
    // are still arriving and being held.
    ASSERT_TRUE(website.wait_for("GET /api/v1/sync/held", 1));
    // Both file commands do their work, a refusal here, on the blocking pool.
    const auto answers = js("return await Promise.all([quorvaneDesktop.stat('/nowhere').catch(e => e.code),"
                            " quorvaneDesktop.readFile('/nowhere').catch(e => e.code),"
                            " quorvaneDesktop.account.status()]).then(a => [a[0], a[1], a[2].state, window.settled]);");
    // settled 0 shows that no held call had finished while all three other commands got their
    // answers.
    EXPECT_EQ(answers, nlohmann::json({ "not_allowed", "not_allowed", "signed_in", 0 }));
    website.release_held();
    const auto statuses = js("return await Promise.all(window.held);");
    EXPECT_EQ(statuses, nlohmann::json(std::vector<int>(70, 200)));
    // Every one of the seventy calls reached the site once.
    EXPECT_EQ(website.count("GET /api/v1/sync/held"), 70u);
}

} // namespace
} // namespace quorvane_desktop
