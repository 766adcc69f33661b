#include "integration/support/loop.h"
#include "main/run_shell.h"
#include "main/setup.h"
#include "platform/app.h"
#include "platform/webview_window.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;
using testkit::call_js;
using testkit::wait_for_load;

// The shell as start-up builds it, in this process, on a test app folder of its own.
class ShellWindow : public ::testing::Test {
protected:
    fs::path site;
    std::unique_ptr<platform::App> app;

    void SetUp() override
    {
        char pattern[] = "/tmp/qv-shell-window.XXXXXX";
        site = mkdtemp(pattern);
        fs::create_directories(site / "app");
        setenv("QUORVANE_DESKTOP_ROOT", (site / "app").c_str(), 1);
    }

    void TearDown() override
    {
        app.reset();
        fs::remove_all(site);
    }

    void write(const fs::path& relative, const std::string& text) { std::ofstream(site / relative) << text; }

    WebKitWebView* start()
    {
        app = std::make_unique<platform::App>(shell_app_options());
        auto started = app->start_embedded();
        EXPECT_TRUE(started) << started.error();
        auto setup = setup_shell(*app);
        EXPECT_TRUE(setup) << setup.error();
        auto main = main_window(*app);
        EXPECT_TRUE(main);
        EXPECT_TRUE(wait_for_load(main->web_view()));
        return main->web_view();
    }

    nlohmann::json js(WebKitWebView* view, const std::string& body)
    {
        auto text = call_js(view, body);
        EXPECT_TRUE(text);
        auto value = nlohmann::json::parse(text.value_or("null"), nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << *text;
        return value;
    }
};

constexpr const char* probe_page = R"(<!doctype html><html><head><script>
window.firstSeen = { flags: JSON.stringify(window.__qvShellFlags), frozen: Object.isFrozen(window.__qvShellFlags),
                     desktop: typeof window.quorvaneDesktop };
</script></head><body><iframe id="child" src="child.html"></iframe></body></html>)";

constexpr const char* child_page = R"(<!doctype html><script>
window.seen = { flags: typeof window.__qvShellFlags, desktop: typeof window.quorvaneDesktop };
</script>)";

TEST_F(ShellWindow, FlagsAreFrozenBeforeThePagesFirstScriptAndSubframesGetNeither)
{
    write("shell.json", R"({"suite": true, "account": false})");
    write("app/index.html", probe_page);
    write("app/child.html", child_page);
    auto* view = start();
    auto seen = js(view, "return window.firstSeen;");
    EXPECT_EQ(seen["flags"], R"({"account":false,"suite":true})");
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["desktop"], "object");

    ASSERT_TRUE(testkit::wait_until(
        [&] { return js(view, "return document.getElementById('child').contentWindow.seen || null;").is_object(); }));
    auto child = js(view, "return document.getElementById('child').contentWindow.seen;");
    EXPECT_EQ(child["flags"], "undefined");
    EXPECT_EQ(child["desktop"], "undefined");
}

TEST_F(ShellWindow, FlagsDefaultToAccountOnSuiteOffWithoutSettings)
{
    write("app/index.html", probe_page);
    write("app/child.html", child_page);
    auto* view = start();
    EXPECT_EQ(js(view, "return window.firstSeen.flags;"), R"({"account":true,"suite":false})");
}

TEST_F(ShellWindow, SchemeRepliesCarryTheirStatusAndHeaders)
{
    write("shell.json", R"({"headers": {"X-Extra": "1", "Cache-Control": "max-age=5", "X-Broken": "a\nb"}})");
    write("app/index.html", "<!doctype html><title>fetches</title>");
    write("app/data.json", R"({"a":1})");
    // Reading /proc/self/mem at offset 0 fails for every user, root included: a regular file that cannot be read.
    fs::create_symlink("/proc/self/mem", site / "app" / "unreadable.bin");
    auto* view = start();

    auto reply = js(view, R"(
        const describe = async (method, path) => {
            const r = await fetch(path, { method, body: method === 'POST' ? 'x' : undefined });
            return { status: r.status, type: r.headers.get('content-type'), nosniff: r.headers.get('x-content-type-options'),
                     cache: r.headers.get('cache-control'), extra: r.headers.get('x-extra'),
                     broken: r.headers.get('x-broken'), body: await r.text() };
        };
        return { head: await describe('HEAD', '/data.json'), post: await describe('POST', '/data.json'),
                 missing: await describe('GET', '/missing.txt'), unreadable: await describe('GET', '/unreadable.bin'),
                 builtin: await describe('GET', '/.shell/account.html?x=1') };
    )");
    EXPECT_EQ(reply["head"]["status"], 200);
    EXPECT_EQ(reply["head"]["type"], "application/json; charset=utf-8");
    EXPECT_EQ(reply["head"]["nosniff"], "nosniff");
    EXPECT_EQ(reply["head"]["cache"], "max-age=5, no-cache");
    EXPECT_EQ(reply["head"]["extra"], "1");
    EXPECT_EQ(reply["head"]["broken"], nullptr);
    EXPECT_EQ(reply["head"]["body"], "");

    EXPECT_EQ(reply["post"]["status"], 200);
    EXPECT_EQ(reply["post"]["body"], R"({"a":1})");

    EXPECT_EQ(reply["missing"]["status"], 404);
    EXPECT_EQ(reply["missing"]["type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply["missing"]["body"], "Not found");
    EXPECT_EQ(reply["missing"]["extra"], "1");

    EXPECT_EQ(reply["unreadable"]["status"], 500);
    EXPECT_EQ(reply["unreadable"]["body"], "");
    EXPECT_EQ(reply["unreadable"]["nosniff"], nullptr);
    EXPECT_EQ(reply["unreadable"]["extra"], "1");

    EXPECT_EQ(reply["builtin"]["status"], 200);
    EXPECT_EQ(reply["builtin"]["type"], "text/html; charset=utf-8");
    EXPECT_NE(reply["builtin"]["body"].get<std::string>().find("<html"), std::string::npos);
}

} // namespace
} // namespace quorvane_desktop
