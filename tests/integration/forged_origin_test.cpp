// A compromised renderer chooses the origin it reports with a command. The shell also checks the address of the view
// that sent it, which the renderer cannot choose.

#include "integration/support/webview_harness.h"
#include "main/dispatch.h"
#include "platform/web/app.h"
#include "platform/web/bridge/host.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop {
namespace {

using harness::Extension;
using harness::WebViewHarness;

TEST(ForgedOrigin, ACommandClaimingTheAppFromAnotherPageIsRefused)
{
    harness::serve_page("/index.html", "<!doctype html><title>app</title>");
    WebViewHarness harness(Extension::forger);
    platform::App app { platform::AppOptions {} };
    platform::bridge::attach_view(harness.view(), nullptr, [&app](platform::Invocation invocation) {
        const Spawn drop = [](std::function<void()>) {};
        dispatch_command(command_table(), app, std::move(invocation), Spawners { drop, drop });
    });
    const auto title = [&] {
        const char* text = webkit_web_view_get_title(harness.view());
        return std::string(text ? text : "");
    };

    ASSERT_TRUE(harness.load_html("<!doctype html><title>outside</title>", "https://outside.test/page.html"));
    ASSERT_TRUE(harness::wait_until([&] { return title().starts_with("forged:"); })) << title();
    EXPECT_EQ(title(), "forged: error Command qv_stat not allowed by ACL");

    // The same message from the app's own page passes the check, and is refused later for want of the state.
    ASSERT_TRUE(harness.load("quorvane://localhost/index.html"));
    ASSERT_TRUE(harness::wait_until([&] { return title().starts_with("forged:"); })) << title();
    EXPECT_EQ(title(),
        "forged: error state not managed for field `grants` on command `qv_stat`. You must call `.manage()` before "
        "using this command");
}

} // namespace
} // namespace quorvane_desktop
