// pages/bridge.js in a real page, against a scripted stand-in for the invoke object that records every call and
// answers as the test says. The transport itself is tested in bridge_transport_test.cpp.

#include "core/shell_config.h"
#include "integration/support/webview_harness.h"
#include "pages/pages.h"
#include "platform/web/bridge/names.h"

#include <array>
#include <gtest/gtest.h>

using namespace quorvane_desktop;
using harness::Extension;
using harness::WebViewHarness;
using nlohmann::json;

namespace {

// Records calls in window.calls; window.answers[command] = { resolve: v } or { reject: v } decides the answer.
constexpr const char* stand_in = R"JS(
window.calls = [];
window.answers = {};
Object.defineProperty(window, '__qvInternals', { value: Object.freeze({
    invoke: function (cmd, payload, options) {
        let body = payload;
        if (payload instanceof Uint8Array)
            body = { bytes: Array.from(payload), offset: payload.byteOffset, buffer: payload.buffer.byteLength };
        window.calls.push({ cmd, payload: body === undefined ? '(none)' : body, options: options || null });
        const answer = window.answers[cmd];
        if (answer && 'reject' in answer)
            return Promise.reject(answer.reject);
        return Promise.resolve(answer ? answer.resolve : null);
    },
}) });
)JS";

// Builds the flags script that open() injects. An unset account is passed through as nullopt, and
// the "defaults" row shows that this leaves the account members present.
std::string flags_script(std::optional<bool> account, bool suite)
{
    ShellConfig config;
    config.account = account;
    config.suite = suite;
    // Only the script text is used; open() adds it between the invoke script and the bridge
    // script.
    return make_shell_flags(config).script;
}

// gtest builds a new fixture for each test, so every test gets its own WebViewHarness, and the
// call log and answers start empty.
class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The index page embeds frame.html so that ASubFrameGetsNothing has a real sub-frame to
        // inspect.
        harness::serve_page("/index.html", "<!doctype html><title>app</title><iframe src='/frame.html'></iframe>");
        harness::serve_page("/frame.html", "<!doctype html><title>frame</title>");
    }

    // A page with the stand-in (unless without_invoke), the flags script (when given) and the bridge script.
    void open(
        std::optional<std::string> flags = std::nullopt, const std::string& invoke = stand_in, bool all_frames = false)
    {
        // An empty invoke string adds no invoke script at all, which is how the "no_internals"
        // case leaves __qvInternals undefined.
        if (!invoke.empty())
            view.add_script(invoke, all_frames);
        // The flags and the invoke object are added before the bridge script because the members
        // the bridge defines depend on both of them.
        if (flags)
            view.add_script(*flags, all_frames);
        view.add_script(std::string(pages::bridge_js()), all_frames);
        // An ASSERT inside a helper returns only from open(), not from the test, so a failed load
        // shows up as this failure followed by failures in the test's own checks.
        ASSERT_TRUE(view.load("quorvane://localhost/index.html"));
    }

    // Bodies use top-level await and return, so run evaluates them as the body of an async
    // function and hands back the returned value as JSON.
    json run(const std::string& body) { return view.run(body); }

    WebViewHarness view { Extension::absent };
};

// Checks the script source rather than a loaded page: the bridge must read the invoke object under
// the name that platform::bridge::invoke_global gives the native side.
TEST_F(BridgeScript, ReachesTheInvokeObjectByTheSharedName)
{
    std::string expected = "window." + std::string(platform::bridge::invoke_global) + ";";
    EXPECT_NE(pages::bridge_js().find(expected), std::string_view::npos);
}

// The assignments are wrapped in try because a write to a non-writable or frozen property either
// throws or is ignored, depending on strict mode; either way the object must be unchanged
// afterwards.
TEST_F(BridgeScript, DefinesThePageObjectAndTheCallbackGlobalsSoThatPagesCannotReplaceThem)
{
    open();
    auto result = run(R"JS(
        const names = ['__qvDesktopWindows', '__qvDesktopControl', '__qvDesktopAccount', '__qvDesktopOpen'];
        const globals = names.map(n => {
            const d = Object.getOwnPropertyDescriptor(window, n);
            return [typeof d.value, d.writable, d.enumerable, d.configurable];
        });
        const d = Object.getOwnPropertyDescriptor(window, 'quorvaneDesktop');
        const q = window.quorvaneDesktop;
        try { window.quorvaneDesktop = {}; } catch (e) {}
        try { q.info = null; } catch (e) {}
        return { globals, page: [d.writable, d.enumerable, d.configurable], same: window.quorvaneDesktop === q,
                 frozen: [q, q.account, q.cloud, q.updates].map(Object.isFrozen), version: q.version,
                 info: typeof q.info, keys: Object.keys(q).sort() };)JS");
    // The four callback globals are expected as non-writable, non-enumerable, non-configurable
    // functions, one row for each name in the order of names.
    json globals = json::array();
    for (int i = 0; i < 4; ++i)
        globals.push_back({ "function", false, false, false });
    EXPECT_EQ(result["globals"], globals);
    // The page object is enumerable but can be neither reassigned nor redefined.
    EXPECT_EQ(result["page"], json({ false, true, false }));
    EXPECT_EQ(result["same"], true);
    EXPECT_EQ(result["frozen"], json({ true, true, true, true }));
    EXPECT_EQ(result["version"], 1);
    EXPECT_EQ(result["info"], "function");
    // open() runs here without flags, so suite is off; the keys therefore include account and
    // cloud but not windows or control.
    EXPECT_EQ(result["keys"],
        json({ "account", "cloud", "info", "launchFiles", "listDir", "onOpenFiles", "openDialog", "openFolderDialog",
            "readFile", "saveDialog", "stat", "updates", "version", "writeFile" }));
}

// One row of the flags table: the flags script to inject (nullopt injects none) and whether the
// account and suite members are expected to be present.
struct FlagsCase {
    const char* label;
    std::optional<std::string> flags;
    bool account;
    bool suite;
};

class BridgeFlags : public BridgeScript, public ::testing::WithParamInterface<FlagsCase> { };

// The account flag gates both account and cloud, and the suite flag gates windows and control; the
// result lists presence in that order.
TEST_P(BridgeFlags, MembersFollowTheFlags)
{
    open(GetParam().flags);
    auto result = run("const q = window.quorvaneDesktop; return ['account', 'cloud', 'windows', 'control'].map(k => "
                      "k in q);");
    bool account = GetParam().account;
    bool suite = GetParam().suite;
    EXPECT_EQ(result, json({ account, account, suite, suite }));
    // The callback globals exist whatever the flags say.
    EXPECT_EQ(run("return typeof __qvDesktopControl + typeof __qvDesktopWindows + typeof __qvDesktopAccount;"),
        "functionfunctionfunction");
}

// The last row shows the flags are not tested for truthiness: suite 1 leaves the suite members
// off, and account 0 leaves the account members on. The name generator labels each instance by its
// label field.
INSTANTIATE_TEST_SUITE_P(Table, BridgeFlags,
    ::testing::Values(FlagsCase { "no_flags_global", std::nullopt, true, false },
        FlagsCase { "defaults", flags_script(std::nullopt, false), true, false },
        FlagsCase { "account_off", flags_script(false, false), false, false },
        FlagsCase { "suite", flags_script(true, true), true, true },
        FlagsCase { "suite_without_account", flags_script(false, true), false, true },
        FlagsCase { "suite_not_exactly_true", "window.__qvShellFlags = { suite: 1, account: 0 };", true, false }),
    [](const auto& info) { return std::string(info.param.label); });

// The bridge script is injected twice into the same page. The fullscreenchange listener is the
// observable side effect, so a single recorded call proves the second run added nothing.
TEST_F(BridgeScript, ASecondInjectionDefinesNothingNew)
{
    view.add_script(stand_in);
    view.add_script(std::string(pages::bridge_js()));
    view.add_script(std::string(pages::bridge_js()));
    ASSERT_TRUE(view.load("quorvane://localhost/index.html"));
    // One full-screen listener only: a second one would send the notification twice.
    auto result = run(R"JS(
        document.dispatchEvent(new Event('fullscreenchange'));
        await new Promise(r => setTimeout(r, 10));
        return calls;)JS");
    // The synthetic event does not put the page into full screen, so the one call reports
    // on:false.
    EXPECT_EQ(result, json::parse(R"J([{"cmd":"qv_set_fullscreen","payload":{"on":false},"options":null}])J"));
}

// With all_frames the invoke script also reaches the iframe, yet the bridge defines nothing there.
// The test therefore shows that the bridge itself declines in sub-frames, not that it lacks an
// invoke object. It waits for the frame's load before reading its globals.
TEST_F(BridgeScript, ASubFrameGetsNothing)
{
    open(std::nullopt, stand_in, true);
    auto result = run(R"JS(
        const frame = document.querySelector('iframe').contentWindow;
        await new Promise(r => frame.document.readyState === 'complete' ? r() : frame.addEventListener('load', r));
        return { top: typeof window.quorvaneDesktop, invoke: typeof frame.__qvInternals,
                 frame: typeof frame.quorvaneDesktop, open: typeof frame.__qvDesktopOpen };)JS");
    EXPECT_EQ(result, json::parse(R"J({"top":"object","invoke":"object","frame":"undefined","open":"undefined"})J"));
}

class BridgeWithoutInvoke : public BridgeScript, public ::testing::WithParamInterface<const char*> { };

// If __qvInternals is missing, has no invoke, or has an invoke that is not a function, neither the
// page object nor the callback globals are defined.
TEST_P(BridgeWithoutInvoke, DefinesNothing)
{
    open(std::nullopt, GetParam());
    EXPECT_EQ(run("return [typeof window.quorvaneDesktop, typeof window.__qvDesktopOpen];"),
        json({ "undefined", "undefined" }));
}

// Names are matched to parameters by index, so this list must follow the order of the Values
// below; at() throws if a parameter is added without a name.
std::string without_invoke_name(const ::testing::TestParamInfo<const char*>& info)
{
    constexpr std::array<const char*, 3> names { "no_internals", "internals_without_invoke", "invoke_not_a_function" };
    return names.at(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeWithoutInvoke,
    ::testing::Values("", "window.__qvInternals = {};", "window.__qvInternals = { invoke: 1 };"), without_invoke_name);

// Every rejection shown becomes an Error. The code is the text before ": " when that prefix is
// non-empty lowercase letters and underscores, and "error" otherwise: the capital, the missing
// blank, the inner blank, the empty prefix and the digit all fall back. An object reason uses its
// message; an empty message, a number or null is stringified instead.
TEST_F(BridgeScript, RefusalsBecomeErrorsWithACode)
{
    open();
    auto result = run(R"JS(
        const reasons = ['not_allowed: only the hub opens windows', 'off: not the suite',
                         'Command qv_info not found', 'Not_allowed: capital', 'not_allowed:no blank',
                         'not allowed: blank inside', '_x_: underscores', ': empty', 'signed_out:  two blanks',
                         'a1: digit', { message: 'network: down' }, { message: '' }, 42, null];
        const out = [];
        for (const reason of reasons) {
            answers.qv_info = { reject: reason };
            try { await quorvaneDesktop.info(); out.push('resolved'); }
            catch (e) { out.push([e instanceof Error, e.code, e.message]); }
        }
        return out;)JS");
    EXPECT_EQ(result, json::parse(R"J([
        [true, "not_allowed", "not_allowed: only the hub opens windows"],
        [true, "off", "off: not the suite"],
        [true, "error", "Command qv_info not found"],
        [true, "error", "Not_allowed: capital"],
        [true, "error", "not_allowed:no blank"],
        [true, "error", "not allowed: blank inside"],
        [true, "_x_", "_x_: underscores"],
        [true, "error", ": empty"],
        [true, "signed_out", "signed_out:  two blanks"],
        [true, "error", "a1: digit"],
        [true, "network", "network: down"],
        [true, "error", "[object Object]"],
        [true, "error", "42"],
        [true, "error", "null"]])J"));
}

// Suite and account are both on, so every member group can be called. Each member normalises its
// arguments before sending, as the expected calls below show.
TEST_F(BridgeScript, MembersSendTheirCommandsAndArguments)
{
    open(flags_script(true, true));
    auto result = run(R"JS(
        const q = quorvaneDesktop;
        await q.openDialog();
        await q.openDialog({ multiple: 1, filters: [{ name: 'x', extensions: ['png'] }], title: '' });
        await q.saveDialog({ defaultPath: '', title: 'Save' });
        await q.openFolderDialog();
        await q.stat(5);
        await q.listDir('/a');
        await q.launchFiles();
        await q.info();
        await q.windows.open({ app: 'draw' });
        await q.windows.open({ app: 0, paths: [1, '/b'], search: '?x=1' });
        await q.windows.focus(7);
        await q.windows.closeSelf();
        await q.account.closeWindow();
        await q.account.openDevicePage();
        await q.account.open();
        await q.control.dropSession(3);
        await q.updates.setAuto('yes');
        let threw = 'no';
        try { q.windows.open({ paths: 'not a list' }); } catch (e) { threw = e instanceof TypeError; }
        return { calls, threw };)JS");
    // The call with a non-list paths is not awaited, yet catch still sees the TypeError, so the
    // argument check throws synchronously rather than returning a rejected promise.
    EXPECT_EQ(result["threw"], true);
    // From the expected calls: multiple becomes a boolean, absent filters become an empty list,
    // and an empty title or defaultPath becomes null. Numeric paths and ids become strings, a
    // falsy app becomes "", and members without arguments send no payload. closeSelf and
    // account.closeWindow both send qv_close_window, and setAuto('yes') sends on:true.
    EXPECT_EQ(result["calls"], json::parse(R"J([
        {"cmd":"qv_open_dialog","payload":{"opts":{"multiple":false,"filters":[],"title":null}},"options":null},
        {"cmd":"qv_open_dialog","payload":{"opts":{"multiple":true,"filters":[{"name":"x","extensions":["png"]}],
            "title":null}},"options":null},
        {"cmd":"qv_save_dialog","payload":{"opts":{"defaultPath":null,"filters":[],"title":"Save"}},"options":null},
        {"cmd":"qv_open_folder_dialog","payload":{"opts":{"title":null}},"options":null},
        {"cmd":"qv_stat","payload":{"path":"5"},"options":null},
        {"cmd":"qv_list_dir","payload":{"path":"/a"},"options":null},
        {"cmd":"qv_launch_files","payload":"(none)","options":null},
        {"cmd":"qv_info","payload":"(none)","options":null},
        {"cmd":"qv_windows_open","payload":{"args":{"app":"draw","paths":[],"search":""}},"options":null},
        {"cmd":"qv_windows_open","payload":{"args":{"app":"","paths":["1","/b"],"search":"?x=1"}},"options":null},
        {"cmd":"qv_windows_focus","payload":{"id":"7"},"options":null},
        {"cmd":"qv_close_window","payload":"(none)","options":null},
        {"cmd":"qv_close_window","payload":"(none)","options":null},
        {"cmd":"qv_account_open_device","payload":"(none)","options":null},
        {"cmd":"qv_account_window","payload":"(none)","options":null},
        {"cmd":"qv_control_drop_session","payload":{"id":"3"},"options":null},
        {"cmd":"qv_updates_set_auto","payload":{"on":true},"options":null}])J"));
}

// Strings, plain arrays, null and array-likes are all refused with a TypeError that has no code,
// and none of them reaches invoke (sent stays 0).
TEST_F(BridgeScript, WriteFileSendsBytesAndRefusesAnythingElse)
{
    open();
    auto result = run(R"JS(
        const out = [];
        for (const data of ['text', [1, 2], null, { length: 1 }]) {
            try { await quorvaneDesktop.writeFile('/a', data); out.push('resolved'); }
            catch (e) { out.push([e instanceof TypeError, e.message, 'code' in e]); }
        }
        const sent = calls.length;
        const buffer = new ArrayBuffer(8);
        new Uint8Array(buffer).set([1, 2, 3, 4, 5, 6, 7, 8]);
        const done = await quorvaneDesktop.writeFile('/dir/a b#ü?.png', new DataView(buffer, 2, 3));
        await quorvaneDesktop.writeFile(5, new Uint16Array([258]));
        await quorvaneDesktop.writeFile('/c', buffer);
        return { out, sent, done: done === undefined, calls };)JS");
    json refused = { true, "writeFile needs bytes (Uint8Array)", false };
    EXPECT_EQ(result["out"], json({ refused, refused, refused, refused }));
    EXPECT_EQ(result["sent"], 0);
    EXPECT_EQ(result["done"], true);
    // Views are sent over their underlying buffer without trimming it. The DataView over bytes 2
    // to 4 arrives as [3,4,5] with offset 2 in an 8-byte buffer. Uint16 258 arrives in platform
    // byte order, which is [2,1] on little-endian hosts. The path travels in the x-qv-path header,
    // fully percent-encoded including slashes; the number 5 becomes "5".
    EXPECT_EQ(result["calls"], json::parse(R"J([
        {"cmd":"qv_write_file","payload":{"bytes":[3,4,5],"offset":2,"buffer":8},
         "options":{"headers":{"x-qv-path":"%2Fdir%2Fa%20b%23%C3%BC%3F.png"}}},
        {"cmd":"qv_write_file","payload":{"bytes":[2,1],"offset":0,"buffer":2},"options":{"headers":{"x-qv-path":"5"}}},
        {"cmd":"qv_write_file","payload":{"bytes":[1,2,3,4,5,6,7,8],"offset":0,"buffer":8},
         "options":{"headers":{"x-qv-path":"%2Fc"}}}])J"));
}

// Whether invoke answers with a Uint8Array, an ArrayBuffer or a plain array, readFile resolves
// with a Uint8Array of the same bytes.
TEST_F(BridgeScript, ReadFileResolvesWithBytes)
{
    open();
    auto result = run(R"JS(
        const out = [];
        for (const answer of [new Uint8Array([1, 2]), new Uint8Array([9, 1, 2]).buffer, [3, 4]]) {
            answers.qv_read_file = { resolve: answer };
            const got = await quorvaneDesktop.readFile('/a');
            out.push([got instanceof Uint8Array, Array.from(got)]);
        }
        return out;)JS");
    EXPECT_EQ(result, json::parse(R"J([[true,[1,2]],[true,[9,1,2]],[true,[3,4]]])J"));
}

// Batches that arrive before a listener exists are queued and delivered in order as soon as one is
// set. The first batch is copied on arrival, so '/changed' never shows up; a non-list and an empty
// list are dropped. Setting null, or anything that is not a function, clears the listener and
// queuing resumes, so '/e', '/f' and '/g' all wait for 'two'. Delivery is synchronous, since got
// is returned without awaiting.
TEST_F(BridgeScript, OpenedFilesWaitForTheirListener)
{
    open();
    auto result = run(R"JS(
        const got = [];
        const first = ['/a', '/b'];
        __qvDesktopOpen(first);
        first.push('/changed');
        __qvDesktopOpen('not a list');
        __qvDesktopOpen([]);
        __qvDesktopOpen(['/c']);
        quorvaneDesktop.onOpenFiles(paths => got.push(['one', paths]));
        __qvDesktopOpen(['/d']);
        quorvaneDesktop.onOpenFiles(null);
        __qvDesktopOpen(['/e']);
        __qvDesktopOpen(['/f']);
        quorvaneDesktop.onOpenFiles('not a function');
        __qvDesktopOpen(['/g']);
        quorvaneDesktop.onOpenFiles(paths => got.push(['two', paths]));
        return got;)JS");
    EXPECT_EQ(result, json::parse(R"J([["one",["/a","/b"]],["one",["/c"]],["one",["/d"]],
                                      ["two",["/e"]],["two",["/f"]],["two",["/g"]]])J"));
}

// Unlike opened files, account and window events that arrive with no listener are dropped, not
// queued, both before the first listener and after it is cleared with null.
TEST_F(BridgeScript, AccountAndWindowEventsReachTheirListenersOrAreDropped)
{
    open(flags_script(true, true));
    auto result = run(R"JS(
        const got = [];
        __qvDesktopAccount({ state: 'dropped' });
        __qvDesktopWindows({ type: 'dropped', id: 'x' });
        quorvaneDesktop.account.onChange(s => got.push(s.state));
        quorvaneDesktop.windows.onChange(e => got.push(e.type));
        __qvDesktopAccount({ state: 'signed_in' });
        __qvDesktopWindows({ type: 'opened', id: 'app-x-1' });
        quorvaneDesktop.account.onChange(null);
        __qvDesktopAccount({ state: 'dropped again' });
        return got;)JS");
    EXPECT_EQ(result, json({ "signed_in", "opened" }));
}

// calls.length = 0 clears the shared log between phases. settle gives asynchronous replies time to
// be recorded before they are read.
TEST_F(BridgeScript, AControlRequestIsAnsweredOnce)
{
    open(flags_script(true, true));
    auto result = run(R"JS(
        const settle = () => new Promise(r => setTimeout(r, 10));
        const replies = () => calls.filter(c => c.cmd === 'qv_control_reply').map(c => c.payload);
        const out = {};
        __qvDesktopControl(1, { id: 5, method: 'x' }, { id: 's' });
        out.missing = replies();
        calls.length = 0;
        let seen = null;
        quorvaneDesktop.control.onRequest((message, session, reply) => {
            seen = [message.method, session.id];
            reply(undefined);
            reply({ late: true });
        });
        __qvDesktopControl(2, { id: 6, method: 'tools/list' }, { id: 'mcp-1' });
        await settle();
        out.once = replies();
        out.seen = seen;
        calls.length = 0;
        quorvaneDesktop.control.onRequest(() => { throw new Error('boom'); });
        __qvDesktopControl(3, { id: 'req-7' }, { id: 's' });
        __qvDesktopControl(4, null, { id: 's' });
        __qvDesktopControl(5, { method: 'notify' }, { id: 's' });
        quorvaneDesktop.control.onRequest((m, s, reply) => { reply('first'); throw new Error('after'); });
        __qvDesktopControl(6, { id: 1 }, { id: 's' });
        let later;
        quorvaneDesktop.control.onRequest((m, s, reply) => { later = reply; });
        __qvDesktopControl(7, { id: 2 }, { id: 's' });
        later(0);
        quorvaneDesktop.control.onRequest(null);
        answers.qv_control_reply = { reject: 'not_allowed: only main' };
        __qvDesktopControl(8, { id: 3 }, { id: 's' });
        await settle();
        out.errors = replies();
        return out;)JS");
    // With no handler, the request is answered at once with answer null and missing:true.
    EXPECT_EQ(result["missing"], json::parse(R"J([{"id":1,"answer":null,"missing":true}])J"));
    // Only the first reply counts, and an undefined answer is sent as null.
    EXPECT_EQ(result["once"], json::parse(R"J([{"id":2,"answer":null}])J"));
    EXPECT_EQ(result["seen"], json({ "tools/list", "mcp-1" }));
    json internal = { { "code", -32603 }, { "message", "Internal error" } };
    // A handler that throws gets an internal-error JSON-RPC answer carrying the message's id, or
    // null when the message is null or has no id. A reply made before the throw stands. A reply
    // kept and called later still goes out. With the handler cleared, request 8 is answered
    // missing, and the rejected qv_control_reply causes no failure here.
    EXPECT_EQ(result["errors"], json::parse(R"J([
        {"id":3,"answer":{"jsonrpc":"2.0","id":"req-7","error":{"code":-32603,"message":"Internal error"}}},
        {"id":4,"answer":{"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}}},
        {"id":5,"answer":{"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}}},
        {"id":6,"answer":"first"},
        {"id":7,"answer":0},
        {"id":8,"answer":null,"missing":true}])J"));
}

// With suite off there is no control member to register a handler on, so every request is answered
// as missing.
TEST_F(BridgeScript, WithoutTheControlMemberEveryRequestIsAnsweredMissing)
{
    open(flags_script(true, false));
    auto result = run(R"JS(
        __qvDesktopControl(9, { id: 1 }, { id: 's' });
        return [('control' in quorvaneDesktop), calls.map(c => c.payload)];)JS");
    EXPECT_EQ(result, json::parse(R"J([false, [{"id":9,"answer":null,"missing":true}]])J"));
}

// Every request gets the same reply, which decodes without error, so each await resolves and only
// the outgoing bodies and headers are checked.
TEST_F(BridgeScript, CloudRequestsEncodeTheirBodies)
{
    open();
    auto result = run(R"JS(
        const q = quorvaneDesktop.cloud;
        answers.qv_cloud_request = { resolve: new Uint8Array([0, 200, 0, 0, 0, 2, 123, 125]) };
        const u8 = new Uint8Array([7, 8, 9]);
        await q.request({ path: '/api/v1/me?x=a b%2F', method: 'post', body: { b: 1, a: [2] }, contentType: 'text/x' });
        await q.request({ path: '/api/v1/sync/x', method: 'PUT', body: 'grüß' });
        await q.request({ body: 'x', contentType: 'text/csv' });
        await q.request({ body: u8.subarray(1) });
        await q.request({ body: new Int8Array([-1]).buffer, contentType: 'image/png' });
        await q.request();
        await q.request({ body: null, method: 'get' });
        const out = calls.map(c => [c.payload.bytes, c.options.headers]);
        let cyclic = {};
        cyclic.self = cyclic;
        const sent = calls.length;
        let refused;
        try { await q.request({ body: cyclic }); } catch (e) { refused = [e instanceof TypeError, 'code' in e]; }
        return { out, refused, unsent: calls.length === sent };)JS");
    // Prints the whole result when the script failed before building out, instead of failing every
    // index below.
    ASSERT_TRUE(result.contains("out")) << result.dump();
    auto headers = [](const char* method, const char* path, const char* type) {
        return json { { "x-qv-method", method }, { "x-qv-path", path }, { "x-qv-content-type", type } };
    };
    // Expands a C++ literal into its bytes; this matches the page's UTF-8 encoding only if the
    // narrow literal is itself stored as UTF-8.
    auto utf8 = [](std::string_view text) {
        json bytes = json::array();
        for (unsigned char c : text)
            bytes.push_back(c);
        return bytes;
    };
    // An object body is sent as JSON text with application/json, which overrides the caller's
    // contentType. The method is upper-cased. Unlike writeFile, the path is passed on verbatim.
    EXPECT_EQ(result["out"][0],
        json({ utf8(R"J({"b":1,"a":[2]})J"), headers("POST", "/api/v1/me?x=a b%2F", "application/json") }));
    // A string body is UTF-8 encoded and defaults to text/plain; charset=utf-8, while a given
    // contentType such as text/csv is kept.
    EXPECT_EQ(result["out"][1], json({ utf8("grüß"), headers("PUT", "/api/v1/sync/x", "text/plain; charset=utf-8") }));
    EXPECT_EQ(result["out"][2], json({ utf8("x"), headers("GET", "", "text/csv") }));
    // A typed-array view sends only the bytes it covers, so subarray(1) of [7,8,9] sends [8,9].
    // Binary bodies default to application/octet-stream, and path and method default to "" and
    // GET.
    EXPECT_EQ(result["out"][3], json({ json({ 8, 9 }), headers("GET", "", "application/octet-stream") }));
    EXPECT_EQ(result["out"][4], json({ json({ 255 }), headers("GET", "", "image/png") }));
    EXPECT_EQ(result["out"][5], json({ json::array(), headers("GET", "", "application/octet-stream") }));
    EXPECT_EQ(result["out"][6], json({ json::array(), headers("GET", "", "application/octet-stream") }));
    // A body that cannot be serialised, such as a cyclic object, is refused with a TypeError that
    // has no code, before anything is sent.
    EXPECT_EQ(result["refused"], json({ true, false }));
    EXPECT_EQ(result["unsent"], true);
}

// Per the frame helper, a reply frame is a big-endian 2-byte status, a big-endian 4-byte header
// length, the header JSON text, and then the body. The reply body is still intact after
// whole.fill(0), so it does not share whole's buffer. json() parses again on each call and returns
// a new object every time.
TEST_F(BridgeScript, CloudRepliesAreDecodedFromTheFrame)
{
    open();
    auto result = run(R"JS(
        const frame = (status, headers, body) => {
            const h = new TextEncoder().encode(headers);
            const out = new Uint8Array(6 + h.length + body.length);
            new DataView(out.buffer).setUint16(0, status);
            new DataView(out.buffer).setUint32(2, h.length);
            out.set(h, 6);
            out.set(body, 6 + h.length);
            return out;
        };
        const body = new TextEncoder().encode('{"ok":true}');
        const whole = frame(401, '{"content-type":"application/json"}', body);
        answers.qv_cloud_request = { resolve: whole.buffer };
        const reply = await quorvaneDesktop.cloud.request({ path: '/api/v1/me' });
        whole.fill(0);
        const decoded = { status: reply.status, headers: reply.headers, body: Array.from(reply.body),
                          isU8: reply.body instanceof Uint8Array, json: reply.json(), again: reply.json() !== reply.json() };
        answers.qv_cloud_request = { resolve: frame(204, '{}', new Uint8Array(0)) };
        const empty = await quorvaneDesktop.cloud.request();
        // The transport's split form: the head and the body, each in an array of its own.
        const head = frame(201, '{"x-quorvane-version":"3"}', []), splitBody = new Uint8Array([5, 6]);
        answers.qv_cloud_request = { resolve: [head, splitBody] };
        const split = await quorvaneDesktop.cloud.request();
        const fromSplit = [split.status, split.headers, Array.from(split.body), split.body === splitBody];
        const malformed = [];
        for (const bad of [new Uint8Array([0, 200, 0, 0]), frame(200, '{}', []).subarray(0, 7),
                           frame(200, '{"a":', []), [frame(200, '{}', [1]), new Uint8Array(0)],
                           [new Uint8Array([0, 200, 0, 0, 0, 3, 123, 125]), new Uint8Array(0)]]) {
            answers.qv_cloud_request = { resolve: bad };
            try { await quorvaneDesktop.cloud.request(); malformed.push('resolved'); }
            catch (e) { malformed.push(e instanceof Error && !('code' in e)); }
        }
        answers.qv_cloud_request = { reject: 'signed_out: sign in to example.test first' };
        let refused;
        try { await quorvaneDesktop.cloud.request(); } catch (e) { refused = e.code; }
        return { decoded, empty: [empty.status, empty.headers, empty.body.length], fromSplit, malformed, refused };)JS");
    EXPECT_EQ(result["decoded"], json::parse(R"J({"status":401,"headers":{"content-type":"application/json"},
        "body":[123,34,111,107,34,58,116,114,117,101,125],"isU8":true,"json":{"ok":true},"again":true})J"));
    EXPECT_EQ(result["empty"], json::parse(R"J([204, {}, 0])J"));
    // In the split form the second array becomes the body as it is, the same object.
    EXPECT_EQ(result["fromSplit"], json::parse(R"J([201, {"x-quorvane-version":"3"}, [5, 6], true])J"));
    // Each malformed reply is rejected with an Error that has no code. The cases include a frame
    // cut inside its headers, header text that is not JSON, and a split head that still carries
    // body bytes.
    EXPECT_EQ(result["malformed"], json({ true, true, true, true, true }));
    // A refusal from invoke keeps its code, unlike the malformed frames above.
    EXPECT_EQ(result["refused"], "signed_out");
}

// A refused qv_set_fullscreen must be swallowed: within 20 ms the page sees no unhandledrejection.
TEST_F(BridgeScript, FullScreenChangesAreReportedAndRefusalsIgnored)
{
    open();
    auto result = run(R"JS(
        answers.qv_set_fullscreen = { reject: 'not_allowed: no' };
        let unhandled = 0;
        window.addEventListener('unhandledrejection', () => unhandled++);
        document.dispatchEvent(new Event('fullscreenchange'));
        await new Promise(r => setTimeout(r, 20));
        return { calls, unhandled };)JS");
    EXPECT_EQ(result, json::parse(R"J({"calls":[{"cmd":"qv_set_fullscreen","payload":{"on":false},"options":null}],
                                      "unhandled":0})J"));
}

} // namespace
