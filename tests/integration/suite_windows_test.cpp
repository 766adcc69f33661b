/*
 * Tests of the suite edition's windows API. The hub page in `main` opens app windows labelled
 * `app-<app>-<n>`, and it hears their `opened` and `closed` events through `windows.onChange`. The
 * tests cover several points: refusals reach the page with their codes; launch paths are handed
 * over once and released with their window; a failed build still uses up its number; windows
 * vanishing mid-event break nothing; and places are saved to `places.json` in the test's own data
 * folder. A last fixture runs with the suite off, where every windows command is refused.
 */
#include "integration/support/shell_fixture.h"
#include "platform/fs/paths.h"
#include "platform/ui/webview_window.h"
#include "windows/suite.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The suite edition on a hub page and two apps, one of them without its page; places live in the test's own data
// folder, since tests run side by side.
class SuiteWindows : public testkit::ShellFixture {
protected:
    // Each test gets its own data folder, so that tests running at the same time do not share
    // `places.json`.
    testkit::TempDir data_home { "qv-suite-data" };
    fs::path docs;

    void SetUp() override
    {
        ShellFixture::SetUp();
        // Set in `SetUp`, which runs before each test's `start()`.
        setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
        // Two files, which tests may name as launch paths.
        docs = site / "docs";
        fs::create_directories(docs);
        std::ofstream(docs / "a.txt") << "a";
        std::ofstream(docs / "b.txt") << "b";
        write("shell.json", R"({"suite": true})");
        // The hub writes down every window event it hears.
        write("app/index.html", R"(<!doctype html><title>hub</title><script>
window.heard = [];
quorvaneDesktop.windows.onChange((event) => window.heard.push(event.type + ' ' + event.id));
</script>)");
        // `notes` has a page; `empty` is a folder with no page, and it is refused with its own
        // message.
        write("app/apps/notes/index.html", "<!doctype html><title>Notes</title>");
        fs::create_directories(site / "app/apps/empty");
    }

    fs::path places_file() const { return *platform::paths::user_data_dir() / "places.json"; }

    // Answers as {ok: value} or {error: message, code: code}.
    nlohmann::json call(WebKitWebView* in, const std::string& expression)
    {
        // Answers in the shape `{ok: value}` or `{error, code}`: an undefined value becomes null,
        // and so does a missing code, so the answers compare as JSON.
        return js(in,
            "try { const v = await " + expression
                + "; return { ok: v === undefined ? null : v }; }"
                  " catch (e) { return { error: String(e.message), code: e.code === undefined ? null : e.code }; }");
    }
    nlohmann::json call(const std::string& expression) { return call(view, expression); }

    std::shared_ptr<platform::WebviewWindow> loaded(const std::string& label)
    {
        std::shared_ptr<platform::WebviewWindow> window;
        EXPECT_TRUE(testkit::wait_until([&] { return (window = app->window(label)) != nullptr; })) << label;
        if (window) {
            EXPECT_TRUE(testkit::wait_for_load(window->web_view()));
        }
        return window;
    }

    nlohmann::json heard() { return js("return window.heard;"); }
};

nlohmann::json refused(const std::string& code, const std::string& message)
{
    // The field order does not matter, since JSON objects compare by key.
    return { { "code", code }, { "error", message } };
}

TEST_F(SuiteWindows, EveryRefusalReachesThePageWithItsCode)
{
    start();
    const std::string long_search = "?" + std::string(512, 'a');
    const struct {
        std::string call;
        nlohmann::json answer;
    } cases[] = {
        { "windows.open({ app: 'vantry' })", refused("error", "unknown app") },
        { "windows.open({ app: '' })", refused("error", "unknown app") },
        { "windows.open({ app: '" + std::string(33, 'a') + "' })", refused("error", "unknown app") },
        { "windows.open({ app: 'Notes' })", refused("error", "unknown app") },
        { "windows.open({ app: 'no-tes' })", refused("error", "unknown app") },
        { "windows.open({ app: 'empty' })", refused("error", "unknown app empty") },
        { "windows.open({ app: 'notes', search: 'a=1' })", refused("error", "bad search") },
        { "windows.open({ app: 'notes', search: '?a b' })", refused("error", "bad search") },
        { "windows.open({ app: 'notes', search: '?a#b' })", refused("error", "bad search") },
        { "windows.open({ app: 'notes', search: '?a\\\\b' })", refused("error", "bad search") },
        { "windows.open({ app: 'notes', search: '" + long_search + "' })", refused("error", "bad search") },
        { "windows.open({ app: 'notes', paths: ['" + (docs / "a.txt").string() + "'] })",
            refused("not_allowed", "not_allowed: " + (docs / "a.txt").string()) },
        { "windows.focus('account')", refused("error", "unknown window") },
        { "windows.focus('popup-0')", refused("error", "unknown window") },
        { "windows.focus('app-notes-1')", refused("error", "unknown window") },
    };
    for (const auto& row : cases)
        EXPECT_EQ(call("quorvaneDesktop." + row.call), row.answer) << row.call;
    // A search of 512 bytes is one too few to be refused; no window was opened by any of the above.
    EXPECT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes', search: '" + long_search.substr(0, 512) + "' })"),
        nlohmann::json({ { "ok", { { "id", "app-notes-1" } } } }));
    EXPECT_EQ(call("quorvaneDesktop.windows.focus('main')"), nlohmann::json({ { "ok", nullptr } }));
    EXPECT_EQ(call("quorvaneDesktop.windows.focusHub()"), nlohmann::json({ { "ok", nullptr } }));
}

TEST_F(SuiteWindows, AnAppWindowGetsItsPathsOnceAndTheHubHearsItComeAndGo)
{
    const std::string a = (docs / "a.txt").string();
    const std::string b = (docs / "b.txt").string();
    // The two paths are given at start, which lets the hub pass them on.
    start({ a, b });
    EXPECT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes', paths: " + nlohmann::json({ a, b }).dump()
                  + ", search: '?x=1&y=2' })"),
        nlohmann::json({ { "ok", { { "id", "app-notes-1" } } } }));
    auto notes = loaded("app-notes-1");
    ASSERT_TRUE(notes);
    WebKitWebView* notes_view = notes->web_view();

    // The search is appended to the app's index page address.
    EXPECT_EQ(js(notes_view, "return location.href;"), "quorvane://localhost/apps/notes/index.html?x=1&y=2");
    EXPECT_EQ(call(notes_view, "quorvaneDesktop.launchFiles()"), nlohmann::json({ { "ok", { a, b } } }));
    // A second call returns an empty list, because the paths are handed over only once.
    EXPECT_EQ(call(notes_view, "quorvaneDesktop.launchFiles()"), nlohmann::json({ { "ok", nlohmann::json::array() } }));
    // The hub alone opens windows, even for an app that exists.
    EXPECT_EQ(call(notes_view, "quorvaneDesktop.windows.open({ app: 'notes' })"),
        refused("not_allowed", "not_allowed: only the hub opens windows"));

    // `main` is listed first, followed by the app window.
    auto list = call("quorvaneDesktop.windows.list()")["ok"];
    ASSERT_EQ(list.size(), 2u) << list;
    EXPECT_EQ(list[0]["id"], "main");
    EXPECT_EQ(list[0]["app"], "vantry");
    EXPECT_EQ(list[0]["title"], "hub");
    EXPECT_EQ(list[1]["id"], "app-notes-1");
    EXPECT_EQ(list[1]["app"], "notes");
    EXPECT_EQ(list[1]["title"], "Notes");

    // The hub's own close changes nothing; an app's closes its window, which the hub hears.
    EXPECT_EQ(call("quorvaneDesktop.windows.closeSelf()"), nlohmann::json({ { "ok", nullptr } }));
    ASSERT_TRUE(testkit::close_from_page(notes_view, "quorvaneDesktop.windows.closeSelf()", [&] {
        // Waits for the window to go and for its `closed` event to reach the hub.
        return app->window("app-notes-1") == nullptr && heard().size() >= 2 && heard().back() == "closed app-notes-1";
    })) << heard();
    EXPECT_TRUE(app->window("main"));

    auto events = heard();
    EXPECT_EQ(events.front(), "opened app-notes-1");
    // The `closed` event arrives exactly once.
    EXPECT_EQ(std::count(events.begin(), events.end(), "closed app-notes-1"), 1) << events;

    // With exceptions off, a missing or broken file parses to a discarded value, which is not an
    // object.
    auto places = nlohmann::json::parse(testkit::read_file(places_file()), nullptr, false);
    ASSERT_TRUE(places.is_object()) << testkit::read_file(places_file());
    EXPECT_TRUE(places.contains("notes")) << places;
}

TEST_F(SuiteWindows, TheHubHearsOfEachWindowBeforeItsOpenAnswers)
{
    start();
    // Each `open` resolves only after the hub has already heard `opened` for the new id.
    const auto seen = js(R"(const seen = [];
for (let i = 0; i < 5; ++i) {
  const opened = await quorvaneDesktop.windows.open({ app: 'notes' });
  seen.push(window.heard.includes('opened ' + opened.id));
}
return seen;)");
    EXPECT_EQ(seen, nlohmann::json({ true, true, true, true, true }));
}

TEST_F(SuiteWindows, PathsAPageNeverTookGoWithItsWindow)
{
    const std::string a = (docs / "a.txt").string();
    start({ a });
    ASSERT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes', paths: " + nlohmann::json({ a }).dump() + " })"),
        nlohmann::json({ { "ok", { { "id", "app-notes-1" } } } }));
    auto suite = app->try_state<windows::Suite>();
    ASSERT_TRUE(suite);
    // The paths stay held for the window even though its page never took them.
    EXPECT_TRUE(suite->holds_paths("app-notes-1"));
    auto notes = loaded("app-notes-1");
    ASSERT_TRUE(notes);
    notes->close();
    ASSERT_TRUE(testkit::wait_until([&] { return app->window("app-notes-1") == nullptr; }));
    // Closing the window drops the paths it never took.
    EXPECT_FALSE(suite->holds_paths("app-notes-1"));
}

TEST_F(SuiteWindows, AFailedBuildSpendsItsNumber)
{
    start();
    const nlohmann::json first = { { "ok", { { "id", "app-notes-1" } } } };
    ASSERT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes' })"), first);
    // Wind the counter back, so that the next label is taken and building its window fails.
    app->state<windows::Suite>().number_next(1);
    EXPECT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes' })"),
        refused("error", "a window with label `app-notes-1` already exists"));
    // The failed build used up number 2's predecessor, so the next window is `app-notes-2`;
    // numbers are not given back.
    EXPECT_EQ(call("quorvaneDesktop.windows.open({ app: 'notes' })"),
        nlohmann::json({ { "ok", { { "id", "app-notes-2" } } } }));
}

TEST_F(SuiteWindows, WindowsThatGoWhileTheirEventsAreOnTheWayBreakNothing)
{
    start();
    // Three windows opened in one go and the hub gone before any of them has drawn.
    js("await Promise.all(['notes', 'notes', 'notes'].map((app) => quorvaneDesktop.windows.open({ app })));"
       "return null;");
    for (const char* label : { "main", "app-notes-1", "app-notes-2" }) {
        // Destroys the hub and the first two app windows directly through GTK, while their events
        // may still be pending.
        if (auto window = app->window(label))
            gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    }
    // The one left draws its page: the events of the others have come and gone meanwhile.
    ASSERT_TRUE(app->window("app-notes-3"));
    EXPECT_TRUE(testkit::wait_for_load(app->window("app-notes-3")->web_view()));
    EXPECT_FALSE(app->window("main"));
    // The last one goes with the app.
    app.reset();
    auto places = nlohmann::json::parse(testkit::read_file(places_file()), nullptr, false);
    EXPECT_TRUE(places.is_object() && places.contains("notes")) << places;
}

// A fixture with no `shell.json`, so the suite is off, as in the shell's defaults.
class SuiteOff : public testkit::ShellFixture { };

// The bundled hub example lists what it hears; a client sending message after message must not grow it for ever.
TEST_F(SuiteWindows, TheExampleHubKeepsOnlyItsNewestEvents)
{
    // The fixtures folder sits in tests/ of the source tree.
    const fs::path example = fs::path(QV_SOURCE_DIR) / "examples/suite/app";
    // The example's files overwrite the `index.html` that `SetUp` wrote.
    for (const char* name : { "index.html", "hub.js", "style.css", "apps.json" })
        fs::copy_file(example / name, site / "app" / name, fs::copy_options::overwrite_existing);
    start();
    // Sends 250 pings, each under its own session id.
    auto seen = js(R"(
        for (let i = 0; i < 250; i++)
            await answerMcp({ jsonrpc: '2.0', id: i, method: 'ping' }, { id: 'session-' + i });
        const items = [...document.querySelectorAll('#events li')].map((item) => item.textContent);
        return { count: items.length, first: items[0], last: items[items.length - 1] };)");
    // Only the newest 200 are kept: the first 50 are dropped, so the list runs from session 50 to
    // session 249.
    EXPECT_EQ(seen,
        (nlohmann::json {
            { "count", 200 }, { "first", "mcp ping (session-50)" }, { "last", "mcp ping (session-249)" } }));
}

TEST_F(SuiteOff, EveryWindowsCommandIsOffAndClosingTheHubDoesNothing)
{
    write("app/index.html", "<!doctype html><title>plain</title>");
    write("app/apps/notes/index.html", "<!doctype html><title>Notes</title>");
    start();
    // The commands are called through the internal `invoke`, because with the suite off the page
    // API has no `windows` member.
    auto answers = js(R"(
        const invoke = window.__qvInternals.invoke;
        const calls = [['qv_windows_open', { args: { app: 'notes', paths: [], search: '' } }], ['qv_windows_list', {}],
                       ['qv_windows_focus', { id: 'main' }], ['qv_windows_focus_hub', {}], ['qv_close_window', {}]];
        const answers = [];
        for (const [command, args] of calls) {
            try { answers.push({ ok: await invoke(command, args, null) }); } catch (e) { answers.push({ error: String(e) }); }
        }
        return { answers, windows: typeof quorvaneDesktop.windows };
    )");
    const nlohmann::json off = { { "error", "off: not the suite" } };
    // The four windows commands are refused with the same error, while `qv_close_window` answers
    // null.
    EXPECT_EQ(answers["answers"], nlohmann::json({ off, off, off, off, { { "ok", nullptr } } }));
    EXPECT_EQ(answers["windows"], "undefined");
    // The page still answers after its close was answered, in the window that is still there.
    EXPECT_EQ(js("return document.title;"), "plain");
    // The main window is still open after its close command was answered.
    EXPECT_TRUE(app->window("main"));
}

} // namespace
} // namespace quorvane_desktop
