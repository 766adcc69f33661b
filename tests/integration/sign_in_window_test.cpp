#include "account/account.h"
#include "config/app_config.h"
#include "integration/support/account_shell.h"
#include "platform/ui/webview_window.h"

#include <cairo.h>
#include <cstdlib>
#include <future>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop {
namespace {

using testkit::StandInServer;
using namespace std::chrono_literals;

// What the sign-in page shows: the visible view, its texts and the focused button.
constexpr const char* describe_page = R"(
const shown = [...document.querySelectorAll('section[data-view]')].filter(s => !s.hidden);
const visible = el => el && !el.hidden && el.offsetParent !== null;
const note = document.querySelector('[data-note]');
return {
  views: shown.map(s => s.dataset.view),
  heading: shown.length ? shown[0].querySelector('h1').textContent : null,
  note: visible(note) ? note.textContent : null,
  code: document.querySelector('[data-code]').textContent,
  countdown: document.querySelector('[data-countdown]').textContent,
  person: document.querySelector('[data-person]').textContent,
  buttons: shown.length ? [...shown[0].querySelectorAll('button')].map(b => b.textContent) : [],
  focused: document.activeElement ? document.activeElement.textContent : null,
};)";

// Helpers shared by the sign-in tests; each test calls `start_shell` first.
class SignInWindow : public testkit::AccountShellFixture {
protected:
    void start_shell() { AccountShellFixture::start_shell("<!doctype html><title>Main</title><p>main"); }

    // Opens the sign-in window from the main window's page and waits for its page to render a view.
    std::shared_ptr<platform::WebviewWindow> open_sign_in()
    {
        EXPECT_EQ(js("return await quorvaneDesktop.account.open();"), nullptr);
        std::shared_ptr<platform::WebviewWindow> window;
        // The `account` window appears asynchronously; the assignment inside the lambda keeps the
        // window that was found.
        EXPECT_TRUE(testkit::wait_until([&] { return (window = app->window("account")) != nullptr; }));
        // Returns null so that the caller's `ASSERT_TRUE` stops the test instead of using a
        // missing window.
        if (!window)
            return nullptr;
        EXPECT_TRUE(testkit::wait_for_load(window->web_view()));
        return window;
    }
    nlohmann::json page(const std::shared_ptr<platform::WebviewWindow>& window)
    {
        return js(window->web_view(), describe_page);
    }
    bool page_shows(const std::shared_ptr<platform::WebviewWindow>& window, const std::string& view)
    {
        // True only when exactly one view is visible and it is the one named.
        return testkit::wait_until([&] { return page(window)["views"] == nlohmann::json::array({ view }); });
    }
    void push(account::AccountStatus status)
    {
        // Runs off the main thread and passes the account's present generation, so the status is
        // pushed as the current one.
        off_main([&] { account->push_if_current(account->generation(), std::move(status)); });
    }
    static std::uint64_t now()
    {
        // Whole seconds since the Unix epoch, the same unit as `expires_at`.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
    // The window title names the host of the fixture's website, while the page's texts name the
    // build's website; the tests compare each with its own source.
    std::string host() const { return account::website_host(website.base()); }
    // The page is one document per build: its texts name the build's website.
    static std::string page_host() { return std::string(config::website_host); }
};

TEST_F(SignInWindow, OneSmallFixedWindowOverMainAndASecondCallBringsItBack)
{
    start_shell();
    auto window = open_sign_in();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Sign in to " + host());
    EXPECT_EQ(gtk_window_get_transient_for(window->gtk_window()), app->window("main")->gtk_window());
    EXPECT_FALSE(gtk_window_get_resizable(window->gtk_window()));
    ASSERT_TRUE(testkit::wait_until([&] {
        const auto size = window->inner_size();
        const int scale = window->scale_factor();
        // The inner size is in device pixels: the fixed logical 460×520 times the scale factor, so
        // 920×1040 at a scale of 2.
        return size && size->width == 460 * scale && size->height == 520 * scale;
    }));
    EXPECT_TRUE(page_shows(window, "signed_out"));

    // The window is iconified so the test can check that a second `open` restores the existing
    // window instead of building a new one.
    gtk_window_iconify(window->gtk_window());
    auto iconified = [&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    };
    ASSERT_TRUE(testkit::wait_until(iconified));
    EXPECT_EQ(js("return await quorvaneDesktop.account.open();"), nullptr);
    EXPECT_TRUE(testkit::wait_until([&] { return !iconified(); }));
    EXPECT_EQ(app->window("account"), window);
    // Counts the windows labelled `account`; exactly one must exist.
    std::size_t count = 0;
    for (const auto& open : app->windows())
        count += open->label() == "account";
    EXPECT_EQ(count, 1u);

    // The page's own close, and Escape, close it; a later call opens a fresh one.
    EXPECT_TRUE(testkit::close_from_page(window->web_view(),
        "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))",
        [&] { return app->window("account") == nullptr; }));
    // Once the old window is closed, `open` builds a new one, so the pointer differs.
    auto again = open_sign_in();
    ASSERT_TRUE(again);
    EXPECT_NE(again, window);
}

TEST_F(SignInWindow, ViewsFollowEveryStatusAndTheCountdownCountsMinutes)
{
    start_shell();
    auto window = open_sign_in();
    ASSERT_TRUE(window);
    ASSERT_TRUE(page_shows(window, "signed_out"));
    auto shown = page(window);
    EXPECT_EQ(shown["heading"], "Sign in to " + page_host());
    EXPECT_EQ(shown["note"], nullptr);
    EXPECT_EQ(shown["buttons"], nlohmann::json({ "Get a code", "Not now" }));
    EXPECT_EQ(shown["focused"], "Get a code");

    // The page's clock stands still at a whole second, so that each countdown is read exactly at its edge.
    const auto page_now
        = js(window->web_view(), "const now = Math.floor(Date.now() / 1000); Date.now = () => now * 1000; return now;")
              .get<std::int64_t>();
    struct Countdown {
        std::int64_t left;
        const char* text;
    };
    // The minutes shown are rounded up: 120 and 61 seconds both read 2 minutes, while 60 and 1
    // second read 1 minute. Zero or less reads as run out.
    for (const auto& [left, text] :
        { Countdown { 120, "The code works for 2 more minutes." },
            Countdown { 61, "The code works for 2 more minutes." },
            Countdown { 60, "The code works for 1 more minute." }, Countdown { 1, "The code works for 1 more minute." },
            Countdown { 0, "The code has run out." }, Countdown { -30, "The code has run out." } }) {
        account::AccountStatus waiting { "waiting" };
        waiting.code = "WXYZ-2345";
        // `page_now` is large, so even `left = -30` gives a positive expiry time in the past.
        waiting.expires_at = std::uint64_t(page_now + left);
        push(waiting);
        ASSERT_TRUE(testkit::wait_until([&] { return page(window)["countdown"] == text; })) << left << page(window);
    }
    shown = page(window);
    EXPECT_EQ(shown["views"], nlohmann::json({ "waiting" }));
    EXPECT_EQ(shown["heading"], "Approve this code on the website");
    EXPECT_EQ(shown["code"], "WXYZ-2345");
    EXPECT_EQ(shown["buttons"], nlohmann::json({ "Open " + page_host() + "/device", "Cancel" }));
    EXPECT_EQ(shown["focused"], "Open " + page_host() + "/device");

    struct Person {
        nlohmann::json user;
        const char* line;
    };
    // With a name and an email, both are shown; with only an email, the email alone; with neither,
    // the plain "Signed in." text.
    for (const auto& [user, line] :
        { Person { { { "email", "ada@example.test" }, { "name", "Ada" } }, "Ada (ada@example.test)" },
            Person { { { "email", "ada@example.test" }, { "name", nullptr } }, "ada@example.test" },
            Person { { { "email", nullptr }, { "name", nullptr } }, "Signed in." } }) {
        account::AccountStatus signed_in { "signed_in" };
        signed_in.user = user;
        push(signed_in);
        ASSERT_TRUE(testkit::wait_until([&] { return page(window)["person"] == line; })) << line;
    }
    shown = page(window);
    EXPECT_EQ(shown["views"], nlohmann::json({ "signed_in" }));
    EXPECT_EQ(shown["buttons"], nlohmann::json({ "Sign out", "Done" }));
    // In the signed-in view, focus goes to Done rather than to Sign out.
    EXPECT_EQ(shown["focused"], "Done");

    // A status of `unknown` shows none of the views.
    push(account::AccountStatus { "unknown" });
    EXPECT_TRUE(testkit::wait_until([&] { return page(window)["views"] == nlohmann::json::array(); }));

    account::AccountStatus denied { "signed_out" };
    denied.reason = "denied";
    denied.message = "The sign-in was turned down.";
    push(denied);
    // A signed-out status that carries a message shows that message as the note.
    EXPECT_TRUE(testkit::wait_until([&] { return page(window)["note"] == "The sign-in was turned down."; }));
}

TEST_F(SignInWindow, AFailedCallShowsItsTextWithoutTheCodeAndLeavesTheStatus)
{
    start_shell();
    // Nothing listens there, so the code request fails in the transport.
    {
        // The server lives only for this block, so its address has nothing listening by the time
        // the sign-in request is made.
        StandInServer gone;
        auto settings = account->settings();
        settings.site = gone.base();
        account->configure(std::move(settings));
    }
    auto window = open_sign_in();
    ASSERT_TRUE(window);
    ASSERT_TRUE(page_shows(window, "signed_out"));
    // Clicks the sign-in button, which starts the code request against the dead address.
    js(window->web_view(), "document.querySelector('[data-action=sign-in]').click(); return null;");
    ASSERT_TRUE(testkit::wait_until([&] { return page(window)["note"].is_string(); }));
    const std::string note = page(window)["note"];
    // The note shows the failure's text without the code prefix.
    EXPECT_FALSE(note.starts_with("network: ")) << note;
    EXPECT_FALSE(note.empty());
    // The failed request does not change the account status.
    EXPECT_EQ(js("return (await quorvaneDesktop.account.status()).state;"), "signed_out");
}

// Pictures of the three views in the light and the dark scheme, for a person to look at, when asked for.
TEST_F(SignInWindow, Screenshots)
{
    const char* folder = std::getenv("QV_SCREENSHOT_DIR");
    // Runs only when a folder is named in the environment.
    if (!folder)
        GTEST_SKIP() << "QV_SCREENSHOT_DIR names no folder";
    start_shell();
    auto window = open_sign_in();
    ASSERT_TRUE(window);
    // The page's own first answer is in before anything is pushed, so that it cannot land on top of a push.
    ASSERT_TRUE(page_shows(window, "signed_out"));
    account::AccountStatus waiting { "waiting" };
    waiting.code = "WXYZ-2345";
    // The code expires 540 seconds from now, which the page shows as 9 minutes.
    waiting.expires_at = now() + 540;
    account::AccountStatus signed_in { "signed_in" };
    signed_in.user = nlohmann::json { { "email", "ada@example.test" }, { "name", "Ada Lovelace" } };
    account::AccountStatus signed_out { "signed_out" };
    signed_out.message = "The code ran out before it was approved.";
    for (bool dark : { false, true }) {
        // Switches GTK's dark preference; the page follows it through `prefers-color-scheme`,
        // which the wait below confirms before any picture is taken.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        for (const auto& [name, status] : { std::pair { "signed_out", signed_out }, std::pair { "waiting", waiting },
                 std::pair { "signed_in", signed_in } }) {
            push(status);
            ASSERT_TRUE(page_shows(window, name));
            EXPECT_TRUE(testkit::wait_until([&] {
                return js(window->web_view(), "return matchMedia('(prefers-color-scheme: dark)').matches;") == dark;
            }));
            // Two frames, so that the new view is painted before it is taken.
            js(window->web_view(),
                "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                "return null;");
            cairo_surface_t* surface = nullptr;
            // The snapshot is taken asynchronously: the callback stores the resulting surface
            // through `out`, and it stays null on failure, so the wait below would then time out.
            webkit_web_view_get_snapshot(
                window->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer out) {
                    *static_cast<cairo_surface_t**>(out)
                        = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                },
                &surface);
            ASSERT_TRUE(testkit::wait_until([&] { return surface != nullptr; }));
            // For example, this writes `sign-in-waiting-dark.png` into the folder.
            const std::string file = std::string(folder) + "/sign-in-" + name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS);
            // The surface from the snapshot is released after it is written, so each loop round
            // frees its own.
            cairo_surface_destroy(surface);
        }
    }
}

} // namespace
} // namespace quorvane_desktop
