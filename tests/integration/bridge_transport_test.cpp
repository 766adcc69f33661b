// The page's invoke object and its transport, end to end: a real sandboxed web process with the extension, a
// WebKitWebView of this process, and commands of the test's own answered through the real responder.

#include "integration/support/webview_harness.h"
#include "platform/base/memfd.h"
#include "platform/threads/main_thread.h"
#include "platform/web/bridge/host.h"
#include "platform/web/bridge/names.h"
#include "platform/web/bridge/wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <webkit2/webkit2.h>

using namespace quorvane_desktop;
using namespace std::chrono_literals;
using harness::WebViewHarness;
using platform::Invocation;
using platform::OutgoingBytes;

namespace {

std::uint32_t fnv1a(std::span<const std::uint8_t> bytes)
{
    std::uint32_t hash = 2166136261u;
    for (auto byte : bytes) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// The same pattern and checksum in the page.
constexpr const char* page_helpers = R"JS(
window.pattern = function (size) {
    const bytes = new Uint8Array(size);
    let state = 12345;
    for (let i = 0; i < size; i++) {
        state = (Math.imul(state, 1103515245) + 12345) >>> 0;
        bytes[i] = (state >>> 16) & 255;
    }
    return bytes;
};
window.fnv1a = function (bytes) {
    let hash = 2166136261;
    for (let i = 0; i < bytes.length; i++)
        hash = Math.imul(hash ^ bytes[i], 16777619) >>> 0;
    return hash;
};
)JS";

struct Received {
    std::string command;
    std::string origin;
    nlohmann::json body;
};

class BridgeTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::serve_page("/index.html", "<!doctype html><title>app</title><iframe src='/frame.html'></iframe>");
        harness::serve_page("/frame.html", "<!doctype html><title>frame</title>");
        harness::serve_page("/other.html", "<!doctype html><title>other</title>");
        m_harness = std::make_unique<WebViewHarness>();
        m_harness->add_script(page_helpers);
        platform::bridge::attach_view(
            m_harness->view(), nullptr, [this](Invocation invocation) { handle(std::move(invocation)); });
        ASSERT_TRUE(m_harness->load("quorvane://localhost/index.html"));
    }

    void handle(Invocation invocation)
    {
        {
            std::lock_guard lock(m_mutex);
            Received received { invocation.command, invocation.origin, nullptr };
            if (!invocation.has_raw_body())
                received.body = std::get<nlohmann::json>(invocation.body);
            m_received.push_back(std::move(received));
        }
        const auto& command = invocation.command;
        if (command == "echo") {
            nlohmann::json headers = nlohmann::json::object();
            for (const auto& [name, value] : invocation.headers.entries())
                headers[name] = value;
            invocation.responder.json(nlohmann::json { { "command", command }, { "origin", invocation.origin },
                { "body",
                    invocation.has_raw_body() ? nlohmann::json("bytes") : std::get<nlohmann::json>(invocation.body) },
                { "headers", headers } });
        } else if (command == "sum") {
            // Large payloads are read off the main thread.
            std::thread([invocation = std::move(invocation)]() mutable {
                if (!invocation.has_raw_body())
                    return invocation.responder.error("expected raw bytes");
                auto bytes = std::get<std::shared_ptr<platform::IncomingBytes>>(invocation.body)->data();
                invocation.responder.json(nlohmann::json { { "size", bytes.size() }, { "sum", fnv1a(bytes) } });
            }).detach();
        } else if (command == "make") {
            auto& body = std::get<nlohmann::json>(invocation.body);
            auto bytes = pattern(body.at("size").get<std::size_t>());
            if (body.value("in_place", false)) {
                auto out = OutgoingBytes::allocate(bytes.size());
                std::copy(bytes.begin(), bytes.end(), out->writable().begin());
                invocation.responder.bytes(std::move(*out));
            } else if (body.value("fd", false)) {
                auto fd = platform::sealed_memfd("test", bytes.data(), bytes.size());
                invocation.responder.bytes(OutgoingBytes::from_fd(fd->release(), bytes.size()));
            } else {
                invocation.responder.bytes(OutgoingBytes::from_vector(std::move(bytes)));
            }
        } else if (command == "shared") {
            // Every answer is the same sealed memory file.
            if (!m_shared_file) {
                auto bytes = pattern(shared_size);
                m_shared_file = platform::sealed_memfd("test", bytes.data(), bytes.size());
            }
            invocation.responder.bytes(OutgoingBytes::from_fd(dup(m_shared_file->get()), shared_size));
        } else if (command == "fail") {
            invocation.responder.error("not_found: no such thing");
        } else if (command == "slow") {
            // Held until the test answers it, after it has reloaded or closed the page.
            m_held = invocation.responder;
        } else if (command == "drop") {
            // Goes away unanswered.
        } else if (command == "length") {
            const auto& body = std::get<nlohmann::json>(invocation.body);
            invocation.responder.json(nlohmann::json(body.at("text").get_ref<const std::string&>().size()));
        } else if (command == "hold") {
            // Held until the test answers it; notes which call it was (its first byte).
            std::lock_guard lock(m_mutex);
            const auto bytes = std::get<std::shared_ptr<platform::IncomingBytes>>(invocation.body)->data();
            m_hold_order.push_back(bytes.empty() ? -1 : bytes[0]);
            m_holding.push_back(invocation.responder);
            m_most_held = std::max(m_most_held, m_holding.size());
        }
    }

    std::vector<Received> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    nlohmann::json run(const std::string& body) { return m_harness->run(body); }

    std::unique_ptr<WebViewHarness> m_harness;
    std::mutex m_mutex;
    std::vector<Received> m_received;
    std::optional<platform::Responder> m_held;
    std::vector<int> m_hold_order;
    std::vector<platform::Responder> m_holding;
    std::size_t m_most_held = 0;
    static constexpr std::size_t shared_size = 3 * 1024 * 1024 + 5;
    std::optional<platform::UniqueFd> m_shared_file;
};

TEST_F(BridgeTransport, JsonArgumentAndHeadersArriveWithTheDocumentOrigin)
{
    auto result = run(R"JS(
        return await __qvInternals.invoke('echo', { text: 'grüße \u0000 end', list: [1, 2.5, null, true] },
                                          { headers: { 'x-qv-path': '/a%20b/ü', 'x-qv-method': 'POST' } });)JS");
    EXPECT_EQ(result["command"], "echo");
    EXPECT_EQ(result["origin"], "quorvane://localhost/index.html");
    EXPECT_EQ(result["body"], nlohmann::json::parse(R"({"text":"grüße \u0000 end","list":[1,2.5,null,true]})"));
    EXPECT_EQ(result["headers"], nlohmann::json::parse(R"({"x-qv-path":"/a%20b/ü","x-qv-method":"POST"})"));

    // No argument at all reaches the shell as an empty object.
    EXPECT_EQ(run("return (await __qvInternals.invoke('echo')).body;"), nlohmann::json::object());
}

TEST_F(BridgeTransport, RefusalsRejectWithTheTextItself)
{
    auto result = run(R"JS(
        try { await __qvInternals.invoke('fail', {}); return 'resolved'; }
        catch (e) { return { type: typeof e, text: e }; })JS");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"type":"string","text":"not_found: no such thing"})"));
}

TEST_F(BridgeTransport, BytesReachTheShellUnchanged)
{
    // Sizes around page boundaries, an empty payload, a view into the middle of a larger buffer, and 8 MiB.
    auto result = run(R"JS(
        const out = [];
        for (const size of [0, 1, 4095, 4097, 8 * 1024 * 1024 + 3]) {
            const bytes = pattern(size);
            out.push([await __qvInternals.invoke('sum', bytes), { size, sum: fnv1a(bytes) }]);
        }
        const whole = pattern(10000);
        const view = whole.subarray(1234, 5678);
        out.push([await __qvInternals.invoke('sum', view), { size: view.length, sum: fnv1a(view) }]);
        out.push([await __qvInternals.invoke('sum', whole.buffer), { size: 10000, sum: fnv1a(whole) }]);
        return out;)JS");
    ASSERT_TRUE(result.is_array()) << result.dump();
    for (const auto& pair : result)
        EXPECT_EQ(pair[0], pair[1]);
}

TEST_F(BridgeTransport, BytesReachThePageAsAUint8ArrayItOwns)
{
    auto result = run(R"JS(
        const out = [];
        for (const [size, fd, in_place] of [[0, false, false], [1, false, false], [4097, true, false],
                                            [8 * 1024 * 1024 + 5, false, false], [3 * 1024 * 1024, true, false],
                                            [0, false, true], [4095, false, true], [5 * 1024 * 1024 + 1, false, true]]) {
            const got = await __qvInternals.invoke('make', { size, fd, in_place });
            got[0] ^= 0; // writable
            out.push({ isUint8: got instanceof Uint8Array, own: got.byteOffset === 0 && got.buffer.byteLength === size,
                       size: got.length, same: fnv1a(got) === fnv1a(pattern(size)) });
        }
        return out;)JS");
    ASSERT_TRUE(result.is_array()) << result.dump();
    ASSERT_EQ(result.size(), 8u);
    for (const auto& entry : result)
        EXPECT_EQ(entry,
            (nlohmann::json { { "isUint8", true }, { "own", true }, { "size", entry["size"] }, { "same", true } }));
}

TEST_F(BridgeTransport, WhatAPageWritesIntoAnAnswerStaysInThatAnswer)
{
    // Both answers are the one sealed file the shell holds: the first one's writes reach neither the file nor the
    // second, and the second's first byte does not reach the first.
    auto result = run(R"JS(
        const first = await __qvInternals.invoke('shared');
        first.fill(7);
        const second = await __qvInternals.invoke('shared');
        const expected = fnv1a(pattern(second.length));
        const intact = fnv1a(second) === expected;
        second[0] ^= 255;
        return { sizes: [first.length, second.length], first: first.every((byte) => byte === 7), second: intact,
                 third: fnv1a(await __qvInternals.invoke('shared')) === expected };)JS");
    EXPECT_EQ(result,
        (nlohmann::json {
            { "sizes", { shared_size, shared_size } }, { "first", true }, { "second", true }, { "third", true } }));
}

TEST_F(BridgeTransport, InvalidTextsAreRefusedInThePage)
{
    // A lone surrogate or U+0000 in a name or header would reach the shell changed or cut; nothing is sent.
    auto result = run(R"JS(
        const out = [];
        const attempts = [
            () => __qvInternals.invoke('echo\uD800', {}),
            () => __qvInternals.invoke('ec\u0000ho', {}),
            () => __qvInternals.invoke(42, {}),
            () => __qvInternals.invoke('echo', {}, { headers: { 'x-qv-path': 'a\uDC00' } }),
            () => __qvInternals.invoke('echo', {}, { headers: { 'x-qv-path': 'a\u0000b' } }),
            () => __qvInternals.invoke('echo', {}, { headers: { 'x-qv-path': 7 } }),
            () => { const o = {}; o.self = o; return __qvInternals.invoke('echo', o); },
            () => __qvInternals.invoke('echo', { s: 'a\uD800' }),
            () => __qvInternals.invoke('echo', () => 1),
        ];
        for (const attempt of attempts) {
            try { await attempt(); out.push('sent'); } catch (e) { out.push(typeof e); }
        }
        return out;)JS");
    EXPECT_EQ(result, nlohmann::json(std::vector<std::string>(9, "string")));
    EXPECT_TRUE(received().empty());
    // Paired surrogates, escapes written by the page itself and U+0000 inside JSON are ordinary text.
    EXPECT_EQ(run(R"JS(const s = '\uD83D\uDE00 \\ud800 \u0000';
                     return (await __qvInternals.invoke('echo', { s })).body.s === s;)JS"),
        true);
}

TEST_F(BridgeTransport, TheInvokeObjectCannotBeReplacedAndExistsInTheMainFrameOnly)
{
    auto result = run(R"JS(
        const name = '__qvInternals';
        const before = window[name];
        try { window[name] = { invoke() {} }; } catch (e) {}
        try { delete window[name]; } catch (e) {}
        try { window[name].invoke = null; } catch (e) {}
        const d = Object.getOwnPropertyDescriptor(window, name);
        const frame = document.querySelector('iframe').contentWindow;
        return { same: window[name] === before, writable: d.writable, configurable: d.configurable,
                 invoke: typeof window[name].invoke, frozen: Object.isFrozen(before), inFrame: name in frame };)JS");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"same":true,"writable":false,"configurable":false,
                                                "invoke":"function","frozen":true,"inFrame":false})"));
    EXPECT_EQ(std::string(platform::bridge::invoke_global), "__qvInternals");
}

TEST_F(BridgeTransport, EachDocumentSendsTheAddressItWasMadeFor)
{
    // Commands keep firing while the page navigates; the view's own URI is already the new one during the
    // provisional load, but every message must carry the address of the document that sent it.
    harness::serve_page("/busy.html", R"(<!doctype html><script>
        // Bounded, so that a slow build (the sanitizers) is not flooded for ever and the navigation still lands.
        let left = 2000;
        setInterval(() => { for (let i = 0; i < 20 && left > 0; i++, left--) __qvInternals.invoke('echo', { doc: 'busy' }); }, 1);
        setTimeout(() => { location.href = '/next.html'; }, 30);
        </script>)");
    harness::serve_page("/next.html", "<!doctype html><script>__qvInternals.invoke('echo', { doc: 'next' });</script>");
    ASSERT_TRUE(m_harness->load("quorvane://localhost/busy.html"));
    ASSERT_TRUE(harness::wait_until(
        [this] {
            auto all = received();
            return !all.empty() && all.back().body.value("doc", "") == "next";
        },
        std::chrono::seconds(40)));
    int busy = 0;
    for (const auto& message : received()) {
        if (message.body.value("doc", "") == "busy") {
            ++busy;
            EXPECT_EQ(message.origin, "quorvane://localhost/busy.html");
        } else {
            EXPECT_EQ(message.origin, "quorvane://localhost/next.html");
        }
    }
    EXPECT_GT(busy, 0);

    ASSERT_TRUE(m_harness->load_html("<p>outside</p>", "https://outside.test/page.html"));
    EXPECT_EQ(run("return (await __qvInternals.invoke('echo')).origin;"), "https://outside.test/page.html");
}

TEST_F(BridgeTransport, AReloadWhileACommandRunsDropsItsAnswer)
{
    m_harness->start("window.late = 'none'; __qvInternals.invoke('slow').then(v => { window.late = v; });");
    ASSERT_TRUE(harness::wait_until([this] { return m_held.has_value(); }));
    ASSERT_TRUE(m_harness->reload());
    m_held->json(std::string("\"late\""));
    // The new document's own commands work; the answer of one comes the same way as the old answer and after it,
    // so by then the old one has had its turn, and the new document never saw it.
    EXPECT_EQ(run("return (await __qvInternals.invoke('echo', { n: 1 })).body.n;"), 1);
    EXPECT_EQ(run("return typeof window.late;"), "undefined");
}

TEST_F(BridgeTransport, AWindowClosedWhileACommandRunsTakesNoAnswer)
{
    m_harness->start("__qvInternals.invoke('slow');");
    ASSERT_TRUE(harness::wait_until([this] { return m_held.has_value(); }));
    m_harness->destroy();
    m_held->json(std::string("\"late\""));
    // Whatever the answer left queued runs before the new window is built.
    while (g_main_context_iteration(nullptr, FALSE)) { }

    // The process and the shared web context still serve a new window.
    WebViewHarness next;
    platform::bridge::attach_view(
        next.view(), nullptr, [this](Invocation invocation) { handle(std::move(invocation)); });
    ASSERT_TRUE(next.load("quorvane://localhost/other.html"));
    EXPECT_EQ(next.run("return (await __qvInternals.invoke('echo', { n: 2 })).body.n;"), 2);
}

// A large JSON argument is parsed away from the main thread; it still arrives whole, and the calls sent after it
// reach the shell after it.
TEST_F(BridgeTransport, ALargeJsonArgumentArrivesWholeAndInItsPlaceAmongTheOthers)
{
    auto result = run(R"JS(
        const big = 'ü'.repeat(3 * 1024 * 1024);
        const calls = [__qvInternals.invoke('echo', { n: 1 }), __qvInternals.invoke('length', { n: 2, text: big }),
                       __qvInternals.invoke('length', { n: 3, text: 'abc' }),
                       __qvInternals.invoke('length', { n: 4, text: big + 'x' }), __qvInternals.invoke('echo', { n: 5 })];
        const answers = await Promise.all(calls);
        return [answers[0].body.n, answers[1], answers[2], answers[3], answers[4].body.n];)JS");
    EXPECT_EQ(result, nlohmann::json::parse("[1, 6291456, 3, 6291457, 5]"));
    std::vector<int> order;
    for (const auto& message : received())
        order.push_back(message.body.value("n", 0));
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3, 4, 5 }));
}

// A page that starts many calls with bytes at once has only a few in flight; the others wait in the web process, in
// order, and go as the earlier ones are answered. Each is sent with the bytes it was called with.
TEST_F(BridgeTransport, CallsWithBytesAreBoundedInFlightAndTheRestFollowInOrder)
{
    constexpr int calls = 100;
    // The echo goes after the calls that were sent and arrives behind them, so when it is answered every call that
    // left the web process is here.
    auto sent = run(R"JS(
        window.settled = [];
        for (let i = 0; i < 100; i++) {
            const bytes = new Uint8Array([i, 1, 2]);
            __qvInternals.invoke('hold', bytes).then(() => settled.push(i), (e) => settled.push('' + e));
            bytes[0] = 255;
        }
        return (await __qvInternals.invoke('echo', { n: 1 })).body.n;)JS");
    ASSERT_EQ(sent, 1);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_holding.size(), platform::bridge::wire::bytes_calls_in_flight);
    }
    for (int answered = 0; answered < calls;) {
        ASSERT_TRUE(harness::wait_until([this] {
            std::lock_guard lock(m_mutex);
            return !m_holding.empty();
        })) << answered
            << " answered";
        std::vector<platform::Responder> now;
        {
            std::lock_guard lock(m_mutex);
            now.swap(m_holding);
        }
        for (auto& responder : now)
            responder.json(std::string("null"));
        answered += static_cast<int>(now.size());
    }
    std::vector<int> expected(calls);
    std::iota(expected.begin(), expected.end(), 0);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_hold_order, expected);
        EXPECT_LE(m_most_held, platform::bridge::wire::bytes_calls_in_flight);
    }
    EXPECT_EQ(run("while (settled.length < 100) await new Promise((r) => setTimeout(r, 1)); return settled;"),
        nlohmann::json(expected));
}

TEST_F(BridgeTransport, ACommandDroppedUnansweredStillSettlesThePromise)
{
    auto result = run("try { await __qvInternals.invoke('drop'); return 'resolved'; } catch (e) { return e; }");
    EXPECT_EQ(result, "the command ended without an answer");
}

} // namespace
