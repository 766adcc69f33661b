/*
 * Integration tests that start the shell on a temporary site folder and check what its pages see
 * and get. Each test writes its files with `write`, calls `start()`, and then reads page state
 * with `js`, which runs a script in the main view, or in another view when one is passed. The
 * tests cover several areas: which documents get the shell's page objects, and which get none;
 * what happens when a web process dies; the popup limit; the blocking of outside addresses in
 * frames; the status and headers of scheme replies; whole delivery of large streamed files;
 * `info()`; and argument checks on the fullscreen command.
 */
#include "integration/support/shell_fixture.h"
#include "platform/ui/webview_window.h"
#include "windows/page_policies.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture; the tests use its `write`, `start`, `js`, `app`, `view` and `site`
// as they stand.
class ShellWindow : public testkit::ShellFixture { };

// Runs in the head, before the iframe element exists, so it records what the page's very first
// script finds: the flags serialized, whether they are frozen, and the type of the page API
// object.
constexpr const char* probe_page = R"(<!doctype html><html><head><script>
window.firstSeen = { flags: JSON.stringify(window.__qvShellFlags), frozen: Object.isFrozen(window.__qvShellFlags),
                     desktop: typeof window.quorvaneDesktop };
</script></head><body><iframe id="child" src="child.html"></iframe></body></html>)";

// Loaded into the probe page's iframe; it records only the types, because a subframe is expected
// to get neither object.
constexpr const char* child_page = R"(<!doctype html><script>
window.seen = { flags: typeof window.__qvShellFlags, desktop: typeof window.quorvaneDesktop };
</script>)";

TEST_F(ShellWindow, FlagsAreFrozenBeforeThePagesFirstScriptAndSubframesGetNeither)
{
    // The keys are written suite first, but the expectation below has account first, so the
    // serialized flags do not keep the file's key order.
    write("shell.json", R"({"suite": true, "account": false})");
    write("app/index.html", probe_page);
    write("app/child.html", child_page);
    start();
    auto seen = js("return window.firstSeen;");
    EXPECT_EQ(seen["flags"], R"({"account":false,"suite":true})");
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["desktop"], "object");

    // The iframe loads after the parent's script has run, so the test waits for it; `|| null`
    // turns a missing `seen` into JSON null, which is not an object.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return js("return document.getElementById('child').contentWindow.seen || null;").is_object(); }));
    auto child = js("return document.getElementById('child').contentWindow.seen;");
    EXPECT_EQ(child["flags"], "undefined");
    EXPECT_EQ(child["desktop"], "undefined");
}

// What a document finds of the shell's objects before its own first script.
constexpr const char* objects_seen = R"(<!doctype html><script>
window.seen = { internals: typeof window.__qvInternals, flags: typeof window.__qvShellFlags,
                desktop: typeof window.quorvaneDesktop,
                names: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__qv') || n === 'quorvaneDesktop') };
</script>)";

TEST_F(ShellWindow, APopupFindsNoneOfTheObjectsItsOpenerHas)
{
    write("app/index.html", objects_seen);
    write("app/pop.html", objects_seen);
    start();
    // The popup's first document, the empty one its opener can reach at once, holds nothing either.
    auto initial = js(R"(
        window.popup = window.open('pop.html');
        return { internals: typeof popup.__qvInternals, flags: typeof popup.__qvShellFlags,
                 desktop: typeof popup.quorvaneDesktop };)");
    // The popup's initial empty document is reachable from the opener straight after `window.open`
    // returns, before `pop.html` has loaded.
    EXPECT_EQ(initial, nlohmann::json::parse(R"({"internals":"undefined","flags":"undefined","desktop":"undefined"})"));
    // Popup windows are labelled from `popup-0` upward, and the window is created after `open`
    // returns, so the test waits for it.
    ASSERT_TRUE(testkit::wait_until([&] { return app->window("popup-0") != nullptr; }));
    WebKitWebView* popup = app->window("popup-0")->web_view();
    // The popup's own document runs `objects_seen` only once `pop.html` has loaded, so the test
    // waits for `seen` to appear.
    ASSERT_TRUE(testkit::wait_until([&] { return js(popup, "return window.seen || null;").is_object(); }));
    EXPECT_EQ(js(popup, "return window.seen;"),
        nlohmann::json::parse(R"({"internals":"undefined","flags":"undefined","desktop":"undefined","names":[]})"));

    // The opener keeps every one of them, in this document and in the next.
    const auto opener_has_all = [&] {
        auto seen = js("return window.seen;");
        EXPECT_EQ(seen["internals"], "object");
        EXPECT_EQ(seen["flags"], "object");
        EXPECT_EQ(seen["desktop"], "object");
        // At least three names are expected: the page API object and the two internal ones that
        // start with `__qv`.
        EXPECT_GE(seen["names"].size(), 3u) << seen;
    };
    opener_has_all();
    // The reload is scheduled rather than run inline, so that this call can return its null before
    // the document is replaced.
    js("setTimeout(() => location.reload(), 0); return null;");
    // The new document has `seen` again but no `popup`; the old document had both, so this
    // condition tells the reloaded page apart from the old one.
    ASSERT_TRUE(testkit::wait_until([&] { return js("return !!window.seen && !window.popup;").get<bool>(); }));
    opener_has_all();
}

TEST_F(ShellWindow, APageWindowKeepsItsObjectsInTheWebProcessThatFollowsACrash)
{
    write("app/index.html", objects_seen);
    start();
    bool ended = false;
    // The unary `+` turns the capture-less lambda into a plain function pointer for `G_CALLBACK`;
    // a swapped connection passes `&ended` as the handler's first argument.
    g_signal_connect_swapped(view, "web-process-terminated", G_CALLBACK(+[](bool* flag) { *flag = true; }), &ended);
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(testkit::wait_until([&] { return ended; }));
    // Terminating the process alone leaves the view empty; the explicit reload starts a new web
    // process, and the objects must be added again there.
    webkit_web_view_reload(view);
    ASSERT_TRUE(testkit::wait_for_load(view));
    auto seen = js("return window.seen;");
    EXPECT_EQ(seen["internals"], "object");
    EXPECT_EQ(seen["flags"], "object");
    EXPECT_EQ(seen["desktop"], "object");
}

// The web processes this test process started, found by their parents: a view's own process runs below the
// sandbox's helper, which this process started.
std::vector<pid_t> web_processes_of(pid_t root)
{
    // Maps each pid to its parent pid and its command name, both taken from `/proc/<pid>/stat`.
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Skips entries such as `self` and anything else that is not a pure number.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name sits in parentheses and may itself contain spaces or `)`, so the search
        // takes the last `)`.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        // After the closing parenthesis come a space, the one-letter state and another space, so
        // the parent pid starts four characters on: in `) S 812`, it starts at `close + 4`. A
        // process that has gone since the listing gives an empty line, which this check skips.
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
            continue;
        std::istringstream rest(line.substr(close + 4));
        pid_t parent = 0;
        rest >> parent;
        processes[std::stoi(name)] = { parent, line.substr(open + 1, close - open - 1) };
    }
    std::vector<pid_t> found;
    for (const auto& [pid, process] : processes) {
        // The kernel cuts command names to 15 characters, hence the shortened prefix.
        if (!process.second.starts_with("WebKitWebProces"))
            continue;
        // Walks up through the ancestors until it reaches `root`, pid 1, or a parent not in the
        // map; a match anywhere above the process counts.
        for (pid_t up = process.first; up > 1 && processes.contains(up); up = processes[up].first) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

TEST_F(ShellWindow, AWindowWhosePageDiesReloadsItAndSaysWhatWasLost)
{
    write("app/index.html", objects_seen);
    start();
    auto main = app->window("main");
    ASSERT_TRUE(main);
    // No notice is shown before anything has gone wrong.
    EXPECT_EQ(main->notice(), std::nullopt);
    // Leaves a marker in the old document; its absence later proves that a new document was
    // loaded.
    js("window.unsaved = 'work'; return null;");
    const auto processes = web_processes_of(::getpid());
    ASSERT_FALSE(processes.empty());
    // Kills every web process below this test process, so the view's own process is among them.
    for (const pid_t pid : processes)
        ::kill(pid, SIGKILL);
    // The notice is set asynchronously, once the shell learns of the process's end.
    ASSERT_TRUE(testkit::wait_until([&] { return main->notice().has_value(); }));
    EXPECT_EQ(main->notice(), "The page stopped unexpectedly and was reloaded. Anything it had not saved is lost.");
    // The page is back, in a new document with the shell's objects, and without what the old one held.
    ASSERT_TRUE(testkit::wait_until([&] {
        // `call_js` gives its answer as JSON text, so it is compared with a string rather than
        // with a parsed value.
        const auto seen
            = testkit::call_js(view, "return [typeof window.unsaved, window.seen && window.seen.internals];");
        return seen == R"(["undefined","object"])";
    }));
}

// A page opening popups in a loop gets a bounded number of them; the rest of its requests open nothing.
TEST_F(ShellWindow, PopupsAreBoundedAndOnlyThoseOpenCount)
{
    write("app/index.html", "<!doctype html><title>main</title>");
    write("app/pop.html", "<!doctype html><title>pop</title>");
    start();
    const auto opened = js(R"(
        window.popups = [];
        for (let i = 0; i < 30; i++) popups.push(window.open('pop.html'));
        return popups.map((p) => p !== null);)");
    // The first `most_open_popups` entries are true and the rest are false; with a limit of 5, for
    // example, that is five true values followed by 25 false ones.
    std::vector<bool> expected(30, false);
    std::fill_n(expected.begin(), windows::most_open_popups, true);
    EXPECT_EQ(opened, nlohmann::json(expected));
    // Labels count from 0, so the last popup allowed is numbered one below the limit.
    EXPECT_TRUE(app->window("popup-" + std::to_string(windows::most_open_popups - 1)));
    EXPECT_FALSE(app->window("popup-" + std::to_string(windows::most_open_popups)));

    // One closed makes room for one more, which takes the next number.
    app->window("popup-0")->close();
    // Closing is asynchronous; the slot is free only once the window is gone from the app.
    ASSERT_TRUE(testkit::wait_until([&] { return app->window("popup-0") == nullptr; }));
    // The first open fills the freed slot, and the second is refused again because the limit has
    // been reached once more.
    EXPECT_EQ(js("return [window.open('pop.html') !== null, window.open('pop.html') !== null];"),
        nlohmann::json::parse("[true,false]"));
    // The new popup takes the next number, `most_open_popups`, rather than reusing the freed
    // `popup-0`.
    EXPECT_TRUE(app->window("popup-" + std::to_string(windows::most_open_popups)));
}

TEST_F(ShellWindow, AnOutsideAddressNeverLoadsInAFrame)
{
    // Outside addresses reach frames in several ways: as a direct `src`, through an in-app page
    // that navigates itself away, inside a `data:` frame, and through a link aimed at a named
    // frame. Every CSP refusal that reaches the top document is recorded.
    write("app/index.html", R"(<!doctype html><body><script>
window.refused = [];
document.addEventListener('securitypolicyviolation', e => window.refused.push(e.blockedURI));
</script>
<iframe id="outside" src="https://example.invalid/frame"></iframe>
<iframe id="leaving" src="leaving.html"></iframe>
<iframe id="made" src="data:text/html,<iframe src='https://example.invalid/nested'></iframe>"></iframe>
<iframe id="inside" src="inside.html"></iframe>
<iframe id="target" name="target"></iframe>
<a id="link" href="https://example.invalid/targeted" target="target">link</a>
</body>)");
    write("app/leaving.html", R"(<!doctype html><script>
window.stayed = true;
location.href = 'https://example.invalid/left';
</script>)");
    write("app/inside.html", objects_seen);
    start();
    // Clicking the link tries to load an outside address into the named `target` frame.
    js("document.getElementById('link').click(); return null;");
    // The `<<` prints what was refused when the wait times out.
    ASSERT_TRUE(testkit::wait_until([&] { return js("return window.refused.length;").get<int>() >= 3; }))
        << js("return window.refused;");
    // The in-app frame loads, and gets none of the page's objects.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return js("return document.getElementById('inside').contentWindow.seen || null;").is_object(); }));
    EXPECT_EQ(js("return document.getElementById('inside').contentWindow.seen;"),
        nlohmann::json::parse(R"({"internals":"undefined","flags":"undefined","desktop":"undefined","names":[]})"));
    // Reading the location of a cross-origin frame throws, and `at` reports such a frame as
    // `elsewhere`; none of the checked frames may end up there.
    auto frames = js(R"(
        const at = id => { try { return document.getElementById(id).contentWindow.location.href; } catch (e) { return 'elsewhere'; } };
        return { outside: at('outside'), leaving: at('leaving'), target: at('target'), refused: window.refused };)");
    EXPECT_EQ(frames["outside"], "about:blank");
    // The page that tried to leave stays at its in-app address after the script tried to move it.
    EXPECT_EQ(frames["leaving"], "quorvane://localhost/leaving.html");
    EXPECT_EQ(frames["target"], "about:blank");
    // The engine reports only the origin of an address it refused for a frame of another origin.
    EXPECT_EQ(frames["refused"], nlohmann::json(std::vector<std::string>(3, "https://example.invalid"))) << frames;
}

TEST_F(ShellWindow, FlagsDefaultToAccountOnSuiteOffWithoutSettings)
{
    write("app/index.html", probe_page);
    write("app/child.html", child_page);
    start();
    EXPECT_EQ(js("return window.firstSeen.flags;"), R"({"account":true,"suite":false})");
}

TEST_F(ShellWindow, SchemeRepliesCarryTheirStatusAndHeaders)
{
    // `X-Broken` holds a newline, and the reply omits it, as the `broken` check expects.
    write("shell.json", R"({"headers": {"X-Extra": "1", "Cache-Control": "max-age=5", "X-Broken": "a\nb"}})");
    write("app/index.html", "<!doctype html><title>fetches</title>");
    write("app/data.json", R"({"a":1})");
    // Reading /proc/self/mem at offset 0 fails for every user, root included: a regular file that cannot be read.
    fs::create_symlink("/proc/self/mem", site / "app" / "unreadable.bin");
    start();

    // Each request reports its status, several headers, and its body as text.
    auto reply = js(R"(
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
    // The shell adds `no-cache` after the configured `Cache-Control` value instead of replacing
    // it.
    EXPECT_EQ(reply["head"]["cache"], "max-age=5, no-cache");
    EXPECT_EQ(reply["head"]["extra"], "1");
    EXPECT_EQ(reply["head"]["broken"], nullptr);
    // A HEAD reply carries the headers but an empty body.
    EXPECT_EQ(reply["head"]["body"], "");

    // A POST with a body is answered with the same file as a GET.
    EXPECT_EQ(reply["post"]["status"], 200);
    EXPECT_EQ(reply["post"]["body"], R"({"a":1})");

    EXPECT_EQ(reply["missing"]["status"], 404);
    EXPECT_EQ(reply["missing"]["type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply["missing"]["body"], "Not found");
    // Configured headers are sent on error replies too.
    EXPECT_EQ(reply["missing"]["extra"], "1");

    EXPECT_EQ(reply["unreadable"]["status"], 500);
    EXPECT_EQ(reply["unreadable"]["body"], "");
    // The unreadable file's reply has no `nosniff`, but it still has the configured header.
    EXPECT_EQ(reply["unreadable"]["nosniff"], nullptr);
    EXPECT_EQ(reply["unreadable"]["extra"], "1");

    // The built-in `/.shell/` page is served even with a query string.
    EXPECT_EQ(reply["builtin"]["status"], 200);
    EXPECT_EQ(reply["builtin"]["type"], "text/html; charset=utf-8");
    EXPECT_NE(reply["builtin"]["body"].get<std::string>().find("<html"), std::string::npos);
}

TEST_F(ShellWindow, LargeSiteFilesArriveWholeWhileTheyAreStreamed)
{
    // Larger than any one read of the stream, and not a multiple of a page; two requests at once share nothing.
    std::string large(5 * 1024 * 1024 + 13, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131 + 7) & 255);
    write("app/index.html", "<!doctype html><title>large</title>");
    write("app/large.bin", large);
    start();

    auto reply = js(R"(
        const get = async (method) => {
            const r = await fetch('/large.bin', { method });
            const bytes = new Uint8Array(await r.arrayBuffer());
            let same = true;
            for (let i = 0; i < bytes.length && same; i += 4099) same = bytes[i] === ((i * 131 + 7) & 255);
            return { status: r.status, size: bytes.length, same, last: bytes[bytes.length - 1] };
        };
        const [a, b] = await Promise.all([get('GET'), get('GET')]);
        return { a, b, head: await get('HEAD') };
    )");
    // The last byte is cast to `unsigned char` so that it matches the 0 to 255 value that
    // `Uint8Array` gives.
    const nlohmann::json whole = { { "status", 200 }, { "size", large.size() }, { "same", true },
        { "last", static_cast<unsigned char>(large.back()) } };
    EXPECT_EQ(reply["a"], whole);
    EXPECT_EQ(reply["b"], whole);
    EXPECT_EQ(reply["head"]["status"], 200);
    // A HEAD reply has no body, so the array buffer's length is 0.
    EXPECT_EQ(reply["head"]["size"], 0);
}

TEST_F(ShellWindow, InfoDescribesTheShellAndTheCallingWindow)
{
    write("app/index.html", "<!doctype html><title>info</title>");
    start();
    // Without settings, the app, name and version are empty strings, and `windowId` names the
    // calling window.
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.info());"),
        R"({"app":"","name":"","platform":"linux","shell":"0.4.0","suite":false,"version":"","windowId":"main"})");
}

TEST_F(ShellWindow, InfoReportsTheSettingsAsRead)
{
    write("shell.json", R"({"app":"velbrook","name":"","version":"2.1.0","suite":true})");
    write("app/index.html", "<!doctype html><title>info</title>");
    start();
    // The values are reported as written in the file; an empty `name` stays empty.
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.info());"),
        R"({"app":"velbrook","name":"","platform":"linux","shell":"0.4.0","suite":true,"version":"2.1.0","windowId":"main"})");
}

TEST_F(ShellWindow, FullScreenFollowsTheBooleanOnAndRefusesAnythingElse)
{
    write("app/index.html", "<!doctype html><title>full</title>");
    start();
    // `%s` is replaced with each payload, and a refusal comes back as a string beginning with
    // `refused: `.
    const std::string call = R"(try { return JSON.stringify(await window.__qvInternals.invoke('qv_set_fullscreen', %s));
        } catch (e) { return 'refused: ' + String(e.message || e); })";
    auto set = [&](const std::string& payload) {
        std::string body = call;
        body.replace(body.find("%s"), 2, payload);
        return js(body).get<std::string>();
    };
    // A missing `on` is refused, and so are null, a string and a number; none of them is treated
    // as a boolean.
    for (const char* payload : { "{}", "{ on: null }", "{ on: 'yes' }", "{ on: 1 }" }) {
        SCOPED_TRACE(payload);
        EXPECT_TRUE(set(payload).starts_with("refused: invalid args `on` for command `qv_set_fullscreen`"));
    }
    auto main = app->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->is_fullscreen(), false);
    // Turning fullscreen off while it is already off still answers null.
    EXPECT_EQ(set("{ on: false }"), "null");
    EXPECT_EQ(set("{ on: true }"), "null");
    // The window changes state asynchronously, so the test waits for it.
    EXPECT_TRUE(testkit::wait_until([&] { return main->is_fullscreen() == true; }));
    // Asking for fullscreen again while it is already on answers null and leaves it on.
    EXPECT_EQ(set("{ on: true }"), "null");
    EXPECT_EQ(main->is_fullscreen(), true);
    EXPECT_EQ(set("{ on: false }"), "null");
    EXPECT_TRUE(testkit::wait_until([&] { return main->is_fullscreen() == false; }));
}

} // namespace
} // namespace quorvane_desktop
