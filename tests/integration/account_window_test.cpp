#include "account/account.h"
#include "core/page_window.h"
#include "integration/support/account_shell.h"
#include "platform/ui/webview_window.h"
#include "protocol/site.h"

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop {
namespace {

using testkit::StandInReply;
using testkit::StandInServer;
using namespace std::chrono_literals;

constexpr const char* listening_page = R"(<!doctype html><script>
window.seen = [];
quorvaneDesktop.account.onChange(status => window.seen.push(JSON.stringify(status)));
</script>)";

// The shell on a page that records every account status it is told.
class AccountWindow : public testkit::AccountShellFixture {
protected:
    void start_shell() { AccountShellFixture::start_shell(listening_page); }
    WebKitWebView* open_second_window()
    {
        auto built = app->open_window(build_page_window(*app, "second", protocol::start_url("index.html"), "Second"));
        EXPECT_TRUE(built);
        if (!built)
            return nullptr;
        WebKitWebView* second = (*built)->web_view();
        EXPECT_TRUE(testkit::wait_for_load(second));
        return second;
    }
    // The statuses a window was told, newest last.
    nlohmann::json seen(WebKitWebView* target) { return js(target, "return window.seen;"); }
    bool saw(WebKitWebView* target, const std::string& status_json)
    {
        return testkit::wait_until([&] {
            for (const auto& text : seen(target)) {
                if (text == status_json)
                    return true;
            }
            return false;
        });
    }
    // The website holds its answer to the token poll until the test releases it, then gives reply.
    void hold_token_answer(StandInReply reply)
    {
        reply.held = true;
        website.on("POST /api/v1/device/token", [reply](const auto&) { return reply; });
    }
    void issue_code()
    {
        website.script("POST /api/v1/device/code",
            { { 200,
                R"({"data":{"device_code":"dev-1","user_code":"AB-CD","verification_uri":"https://example.test/device","expires_in":600,"interval":1}})" } });
    }
};

TEST_F(AccountWindow, StatusesReachEveryPageWindowWithAllKeysInOrder)
{
    start_shell();
    WebKitWebView* second = open_second_window();
    ASSERT_TRUE(second);

    // The first status answers from the store and tells nobody.
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.account.status());"),
        account::account_status_json(account::AccountStatus { "signed_out" }));

    issue_code();
    website.script("POST /api/v1/device/token", { { 400, R"({"code":"authorization_pending"})" } });
    const auto answer = js("return JSON.stringify(await quorvaneDesktop.account.signIn());").get<std::string>();
    EXPECT_TRUE(answer.starts_with(
        R"({"state":"waiting","user":null,"code":"AB-CD","verificationUri":"https://example.test/device","expiresAt":)"))
        << answer;
    EXPECT_TRUE(answer.ends_with(R"(,"reason":null,"message":null})")) << answer;
    EXPECT_TRUE(saw(view, answer));
    EXPECT_TRUE(saw(second, answer));

    // A cancel from the other window reaches both.
    const std::string signed_out = account::account_status_json(account::AccountStatus { "signed_out" });
    EXPECT_EQ(js(second, "return JSON.stringify(await quorvaneDesktop.account.cancel());"), signed_out);
    EXPECT_TRUE(saw(view, signed_out));
    EXPECT_TRUE(saw(second, signed_out));
    EXPECT_EQ(seen(view).size(), 2u);

    // Refusals reach the page as errors with their codes.
    website.script("POST /api/v1/device/code", { { 429, R"({"message":"Slow down."})" } });
    const auto refused = js("try { await quorvaneDesktop.account.signIn(); return null; }"
                            " catch (e) { return { code: e.code, message: e.message }; }");
    EXPECT_EQ(refused, (nlohmann::json { { "code", "error" }, { "message", "Slow down." } }));
    EXPECT_TRUE(saw(second,
        R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":"throttled","message":"Slow down."})"));
    const auto no_code = js("try { await quorvaneDesktop.account.openDevicePage(); return null; }"
                            " catch (e) { return { code: e.code, message: e.message }; }");
    EXPECT_EQ(no_code, (nlohmann::json { { "code", "error" }, { "message", "no code is waiting" } }));
}

TEST_F(AccountWindow, CancelAsTheApprovalArrivesEndsSignedOut)
{
    start_shell();
    issue_code();
    // The approval is held on the website's side until the page's cancel has been answered, so it arrives
    // after the cancel whatever the timing of the machine.
    hold_token_answer({ 200, R"({"data":{"access_token":"qvt_approved"}})" });
    website.on("GET /api/v1/me", [](const auto&) { return StandInReply { 200, R"({"data":{"user":{}}})" }; });
    js("return JSON.stringify(await quorvaneDesktop.account.signIn());");
    ASSERT_TRUE(poller_wakes_after(1s));
    ASSERT_TRUE(testkit::wait_until([&] { return website.count("POST /api/v1/device/token") >= 1; }));
    const std::string signed_out = account::account_status_json(account::AccountStatus { "signed_out" });
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.account.cancel());"), signed_out);
    website.release("POST /api/v1/device/token");
    ASSERT_TRUE(testkit::wait_until([&] { return account->running_pollers() == 0; }));

    EXPECT_FALSE(account::read_stored_token(*account));
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.account.status());"), signed_out);
    EXPECT_EQ(seen(view).back(), signed_out);
    EXPECT_EQ(website.count("GET /api/v1/me"), 0u);
}

TEST_F(AccountWindow, SignInOffStaysOff)
{
    write("shell.json", R"({"account": false})");
    write("app/index.html", "<!doctype html><p>off</p>");
    start();
    EXPECT_EQ(js("return typeof window.quorvaneDesktop.account;"), "undefined");
    EXPECT_EQ(js("return JSON.stringify(await window.__qvInternals.invoke('qv_account_status', {}));"),
        account::account_status_json(account::AccountStatus { "off" }));
}

TEST_F(AccountWindow, APollerStillAskingWhenTheShellGoesNeverReachesIt)
{
    start_shell();
    issue_code();
    // The website holds its answer, then turns the sign-in down, which the poller would tell every window of the
    // shell. The shell going cuts the held poll short and joins the poller: nothing is told after it.
    hold_token_answer({ 400, R"({"code":"access_denied"})" });
    js("return JSON.stringify(await quorvaneDesktop.account.signIn());");
    ASSERT_TRUE(poller_wakes_after(1s));
    ASSERT_TRUE(testkit::wait_until([&] { return website.count("POST /api/v1/device/token") >= 1; }));

    std::shared_ptr<account::Account> kept = app->try_state<account::Account>();
    account = nullptr;
    app.reset();
    // Gone while the website still holds its answer: the poll was cut short, not waited out.
    EXPECT_EQ(website.answered("POST /api/v1/device/token"), 0u);
    EXPECT_EQ(kept->running_pollers(), 0u);
    website.release("POST /api/v1/device/token");
    EXPECT_EQ(kept->status().state, "waiting");
    account::delete_stored_token(*kept);
}

// A page's cancel wakes a poller in the middle of a long interval: it ends although its clock never moved, and
// the website hears no poll.
TEST_F(AccountWindow, CancelEndsAPollerSleepingALongInterval)
{
    start_shell();
    website.script("POST /api/v1/device/code",
        { { 200, R"({"data":{"device_code":"dev-1","user_code":"AB-CD","expires_in":86400,"interval":3600}})" } });
    js("return JSON.stringify(await quorvaneDesktop.account.signIn());");
    ASSERT_EQ(account->running_pollers(), 1u);
    ASSERT_TRUE(clock.someone_asleep());
    const auto asleep_at = clock.now();
    js("return JSON.stringify(await quorvaneDesktop.account.cancel());");
    ASSERT_TRUE(testkit::wait_until([&] { return account->running_pollers() == 0; }));
    EXPECT_EQ(clock.now(), asleep_at);
    EXPECT_EQ(website.count("POST /api/v1/device/token"), 0u);
}

} // namespace
} // namespace quorvane_desktop
