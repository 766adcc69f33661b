#include "control/control.h"
#include "control/relay.h"
#include "control/request.h"
#include "support/http_probe.h"
#include "support/manual_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Probe;
using testkit::ProbeReply;
using testkit::send_probe;

// Twenty ports of the test's own, below the range the system hands out to outgoing connections (from 32768), so that
// no client socket of this machine holds one of them.
std::uint16_t test_ports()
{
    return std::uint16_t(20000 + (::getpid() % 600) * 20);
}

// A hub page stand-in: it answers each relayed message from a thread of its own through the reply command, as the
// page does, with what answer gives (no answer at all for none).
class FakeHub {
public:
    using Answer = std::function<std::optional<json>(const json& message, const std::string& key)>;
    struct Seen {
        std::uint64_t id;
        json message;
        std::string key;
        // The message as the page is sent it.
        std::string text;
    };

    explicit FakeHub(std::shared_ptr<Control> control)
        : m_control(std::move(control))
        , m_worker([this] { run(); })
    {
    }
    ~FakeHub()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_worker.join();
    }

    HubLink link()
    {
        return [this](std::uint64_t id, std::string message_text, std::string key) {
            const json message = json::parse(message_text);
            if (m_unreachable) {
                // As with no hub window: the hand-over fails at once.
                m_control->fail_relay(id, "no hub window");
                return;
            }
            std::lock_guard lock(m_mutex);
            m_queue.push_back({ id, message, key, message_text });
            m_seen.push_back({ id, message, key, message_text });
            m_wake.notify_all();
        };
    }
    void answer_with(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    void make_unreachable() { m_unreachable = true; }
    // Waits until count messages have come and gives the relay id of the last one.
    std::uint64_t wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, 20s, [&] { return m_seen.size() >= count; });
        return m_seen.empty() ? 0 : m_seen.back().id;
    }
    // Waits until count messages were handled: their answers, if any, are queued on the endpoint.
    void wait_handled(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, 20s, [&] { return m_handled >= count; });
    }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_done || !m_queue.empty(); });
            if (m_done)
                return;
            auto next = m_queue.front();
            m_queue.pop_front();
            auto answer = m_answer;
            lock.unlock();
            auto reply = answer ? answer(next.message, next.key) : std::optional<json>(json(nullptr));
            if (reply)
                (void)qv_control_reply(*m_control, "main", next.id, *reply, false);
            lock.lock();
            ++m_handled;
            m_wake.notify_all();
        }
    }

    std::shared_ptr<Control> m_control;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Seen> m_queue;
    std::vector<Seen> m_seen;
    Answer m_answer;
    std::size_t m_handled = 0;
    bool m_done = false;
    std::atomic<bool> m_unreachable { false };
    std::thread m_worker;
};

// The page's usual answer: a JSON-RPC result that names what it was sent.
std::optional<json> echo(const json& message, const std::string& key)
{
    return json { { "jsonrpc", "2.0" }, { "id", message.value("id", json()) },
        { "result", { { "method", message.value("method", json()) }, { "key", key } } } };
}

// The endpoint on a clock of the test's: nothing times out unless the test moves the time.
class Endpoint : public ::testing::Test {
protected:
    testkit::ManualClock clock;
    std::shared_ptr<Control> control = std::make_shared<Control>(test_ports(), relay_limit, clock);
    FakeHub hub { control };
    std::string token;
    std::uint16_t port = 0;

    void SetUp() override
    {
        hub.answer_with(echo);
        auto status = control->start(hub.link()).get();
        ASSERT_TRUE(status) << status.error();
        token = (*status)["token"];
        port = (*status)["port"];
    }
    void TearDown() override { control->shut_down(); }

    std::string url(const std::string& path = "/mcp") const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // A POST of body to path with the token and the JSON content type, plus extra headers.
    Probe post(const std::string& path, std::string body, std::vector<std::string> extra = {}) const
    {
        extra.push_back("Authorization: Bearer " + token);
        extra.push_back("Content-Type: application/json");
        return Probe { .url = url(path), .headers = extra, .body = std::move(body) };
    }

    // Sends the POST from a thread of its own; the reply comes through the future.
    std::future<ProbeReply> post_later(const std::string& path, std::string body)
    {
        return std::async(std::launch::async, [this, path, body] { return send_probe(post(path, body)); });
    }

    std::string initialize()
    {
        auto reply = send_probe(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.header("Mcp-Session-Id").value_or("");
    }
};

std::string error_body(const std::string& id, int code, const std::string& message)
{
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id
        + R"(,"jsonrpc":"2.0"})";
}

TEST(ControlTokens, HaveTheirLengthsAndAlphabets)
{
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        auto token = new_control_token();
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        tokens.insert(token);
        auto id = new_session_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(tokens.size(), 50u);

    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = { { "", "" }, { "f", "Zg" }, { "fo", "Zm8" }, { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" },
        { "\xfb\xff", "-_8" } };
    for (const auto& c : cases)
        EXPECT_EQ(base64url(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.text);
}

TEST(ControlHub, OnlyTheSuitesHubPasses)
{
    struct Case {
        std::string label;
        bool suite;
        std::string error;
    } cases[] = { { "main", true, "" }, { "main", false, "off: not the suite" },
        { "app-notes-1", false, "off: not the suite" }, { "account", true, "not_allowed: only the hub" },
        { "Main", true, "not_allowed: only the hub" }, { "app-notes-1", true, "not_allowed: only the hub" } };
    for (const auto& c : cases) {
        auto result = require_hub(c.label, c.suite);
        EXPECT_EQ(result ? "" : result.error(), c.error) << c.label;
    }
}

TEST(ControlSessions, LabelsAreCleanedAndTheOldestSessionIsNamed)
{
    struct Case {
        std::string label;
        std::string cleaned;
    } cases[] = { { "two words!", "twowords" }, { "!!! ...", "control" }, { "", "control" },
        { std::string(100, 'a'), std::string(64, 'a') }, { "ä" + std::string(70, 'b'), std::string(63, 'b') },
        { "tool_1-x", "tool_1-x" } };
    for (const auto& c : cases)
        EXPECT_EQ(clean_session_label(c.label), c.cleaned) << c.label;
    EXPECT_EQ(default_session_label(std::nullopt), "control");

    const auto t = ControlServer::Clock::now();
    EXPECT_EQ(least_recent_session({}), std::nullopt);
    EXPECT_EQ(least_recent_session({ { "b", t }, { "a", t + 1s }, { "c", t } }), "b");
}

TEST(ControlRelay, TheMissingAnswerIsTheHubsNotListeningError)
{
    EXPECT_EQ(missing_answer().dump(), error_body("null", -32603, "Vantry's hub is not listening"));
}

TEST(ControlState, StartStopAndTokensFollowTheirRules)
{
    auto control = std::make_shared<Control>(test_ports());
    EXPECT_EQ(control->status().get().dump(), R"({"running":false})");
    EXPECT_FALSE(control->drop_session("control:control").get());

    // A token made while stopped is the one the next start uses.
    auto early = control->new_token().get();
    auto first = control->start(nullptr).get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["token"], early);
    EXPECT_EQ((*first)["port"], test_ports());
    EXPECT_EQ((*first)["url"], "http://127.0.0.1:" + std::to_string(test_ports()) + "/mcp");
    EXPECT_EQ(first->dump().substr(0, 8), R"({"port":)");
    EXPECT_EQ(*control->start(nullptr).get(), *first);
    EXPECT_EQ(control->status().get(), *first);

    control->stop().get();
    control->stop().get();
    EXPECT_EQ(control->status().get().dump(), R"({"running":false})");
    auto again = control->start(nullptr).get();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["token"], early);

    auto renewed = control->new_token().get();
    EXPECT_NE(renewed, early);
    EXPECT_EQ(control->status().get()["token"], renewed);
    control->shut_down();
}

TEST(ControlState, TakesTheFirstFreeOfTwentyPortsOrFailsWithoutAToken)
{
    const std::uint16_t base = test_ports();
    std::vector<platform::UniqueFd> taken;
    for (int i = 0; i < 19; ++i) {
        auto fd = platform::listen_on_loopback(std::uint16_t(base + i));
        ASSERT_TRUE(fd) << "port " << base + i << ": " << fd.error();
        taken.push_back(std::move(*fd));
    }
    auto control = std::make_shared<Control>(base);
    auto status = control->start(nullptr).get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["port"], base + 19);
    EXPECT_EQ((*status)["url"], "http://127.0.0.1:" + std::to_string(base + 19) + "/mcp");
    control->stop().get();

    // The last port is taken too: now every one is.
    taken.push_back(std::move(*platform::listen_on_loopback(std::uint16_t(base + 19))));
    auto none = std::make_shared<Control>(base);
    auto refused = none->start(nullptr).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no free port near 47615");
    EXPECT_EQ(none->status().get().dump(), R"({"running":false})");
}

// What only the wire shows. The rules themselves are tried in process (control_request_test.cpp); here the HTTP
// server reads the head they see (its Host headers, an absolute target, a bare "?", HTTP/1.0 without a Host),
// writes their replies its own way (no body for a HEAD, its close header, a 400 for a Host it cannot read, a 413
// before the body), and the endpoint applies their session changes.
class EndpointOnTheWire : public Endpoint { };

TEST_F(EndpointOnTheWire, TheServersReadingOfTheHeadReachesTheRules)
{
    const std::string at = ":" + std::to_string(port);
    const std::string own = "Host: 127.0.0.1" + at;
    const std::string bearer = "Authorization: Bearer " + token;
    const std::string message = R"({"jsonrpc":"2.0","id":5,"method":"initialize"})";
    const std::string forbidden_host = error_body("null", -32000, "Forbidden host");
    Probe rebinding = post("/mcp", message);
    rebinding.url = "http://rebind.attacker.example" + at + "/mcp";
    rebinding.resolve = { "rebind.attacker.example" + at + ":127.0.0.1" };
    struct Case {
        const char* name;
        Probe probe;
        long status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> extra = {};
    } cases[] = {
        { "body one byte over", Probe { .url = url(), .body = std::string(request_body_limit + 1, ' ') }, 413,
            error_body("null", -32000, "Too large") },
        { "no Host", Probe { .url = url(), .headers = { "Host:", bearer }, .body = message, .http10 = true }, 403,
            forbidden_host },
        { "absolute target elsewhere",
            Probe { .url = url(), .headers = { own, bearer }, .body = message, .target = "http://evil:1/mcp" }, 403,
            forbidden_host },
        { "a name that resolves to the loopback", rebinding, 403, forbidden_host },
        { "Origin empty", Probe { .url = url(), .headers = { "Origin;", bearer }, .body = message }, 403,
            error_body("null", -32000, "Requests from web pages are refused") },
        { "bare question mark",
            Probe { .url = url("/control"), .headers = { bearer }, .body = message, .target = "/control?" }, 400,
            error_body("null", -32000, "No query strings") },
        { "HEAD", Probe { .method = "HEAD", .url = url(), .headers = { bearer } }, 405, "",
            { { "Allow", "POST, DELETE" } } },
        { "a wrong first Authorization before the right one",
            Probe { .url = url("/control"),
                .headers
                = { "Authorization: Bearer " + token.substr(1) + "x", bearer, "Content-Type: application/json" },
                .body = R"({"id":1,"method":"x"})" },
            401, error_body("null", -32000, "A valid token is needed (Authorization: Bearer …)"),
            { { "WWW-Authenticate", "Bearer realm=\"Quorvane Vantry\"" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send_probe(c.probe);
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        for (const auto& [name, value] : c.extra)
            EXPECT_EQ(reply.header(name), value) << name;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Connection"), "close");
    }

    // Requests no HTTP library sends. The server lists every Host header, whichever it takes itself, so that two
    // are refused in either order; a Host it cannot read it refuses itself, with an empty body.
    auto raw = [&](const std::vector<std::string>& hosts) {
        std::string request = "POST /mcp HTTP/1.1\r\n";
        for (const auto& host : hosts)
            request += "Host: " + host + "\r\n";
        return request + bearer + "\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(message.size()) + "\r\n\r\n" + message;
    };
    struct RawCase {
        const char* name;
        std::string request;
        int status;
        std::string body;
    } raw_cases[] = {
        { "own Host, then another", raw({ "127.0.0.1" + at, "evil" + at }), 403, forbidden_host },
        { "another Host, then the own", raw({ "evil" + at, "127.0.0.1" + at }), 403, forbidden_host },
        { "the own Host twice", raw({ "127.0.0.1" + at, "127.0.0.1" + at }), 403, forbidden_host },
        { "a Host the server cannot read", raw({ "127.0.0.1" + at + "." }), 400, "" },
    };
    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.name);
        const auto answer = testkit::send_raw(port, c.request);
        EXPECT_EQ(testkit::raw_status(answer), c.status) << answer;
        const auto blank = answer.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(blank + 4), c.body);
    }
    EXPECT_TRUE(hub.seen().empty());
    EXPECT_TRUE(control->status().get()["running"]);
}

// The session changes the rules decide reach the server's table, and the server's own headers come between the
// endpoint's and the extra ones.
TEST_F(EndpointOnTheWire, RepliesCarryTheServersHeadersAndTheSessionTableFollowsTheRules)
{
    auto session = initialize();
    ASSERT_EQ(session.size(), 32u);
    auto reply
        = send_probe(post("/mcp", R"({"jsonrpc":"2.0","method":"ping","id":7})", { "Mcp-Session-Id: " + session }));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["id"], 7);
    auto names = reply.header_names();
    std::erase_if(
        names, [](const std::string& name) { return name == "Date" || name == "Server" || name == "Content-Length"; });
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "Cache-Control", "X-Content-Type-Options", "Content-Type", "Connection", "Mcp-Session-Id" }));

    auto deleted = send_probe(Probe { .method = "DELETE",
        .url = url(),
        .headers = { "Authorization: Bearer " + token, "Mcp-Session-Id: " + session } });
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(deleted.header("Content-Type"), std::nullopt);
    EXPECT_EQ(deleted.header("Connection"), "close");
    EXPECT_EQ(send_probe(post("/mcp", R"({"id":1,"method":"ping"})", { "Mcp-Session-Id: " + session })).status, 404);
    EXPECT_FALSE(control->drop_session(session).get());

    // A /control label becomes a session of the server's table, which the hub commands see.
    EXPECT_EQ(send_probe(post("/control", R"({"id":1,"method":"x"})", { "X-Quorvane-Session: my tool!" })).status, 200);
    EXPECT_TRUE(control->drop_session("control:mytool").get());
}

TEST_F(EndpointOnTheWire, ABodyOfExactlyTheLimitGoesOnAndAnAnnouncedLargerOneIsRefusedBeforeItIsSent)
{
    std::string padded = R"({"jsonrpc":"2.0","id":2,"method":"x"})";
    padded += std::string(request_body_limit - padded.size(), ' ');
    auto reply = send_probe(post("/control", padded));
    EXPECT_EQ(reply.status, 200);

    auto large = post("/control", std::string(64 * 1024 * 1024, ' '));
    large.expect_continue = true;
    reply = send_probe(large);
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(reply.interim.empty());

    auto small = post("/control", R"({"id":3,"method":"x"})");
    small.expect_continue = true;
    reply = send_probe(small);
    EXPECT_EQ(reply.interim, std::vector<long> { 100 });
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.header("Date"));
    EXPECT_TRUE(reply.header("Server"));
}

// Refused on its head alone, before any body is read: a client that waits for the interim 100 before it sends its
// body never gets it, and nothing of the body is held.
TEST_F(EndpointOnTheWire, HeadsThatFailTheirTestsAreRefusedBeforeAnyBody)
{
    const std::string bearer = "Authorization: Bearer " + token;
    const std::string json_type = "Content-Type: application/json";
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"x"})" + std::string(1 << 20, ' ');
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        long status;
        std::string message;
    } cases[] = {
        { "a foreign host", "/control", { "Host: evil.example:1", bearer, json_type }, 403, "Forbidden host" },
        { "an origin", "/control", { "Origin: null", bearer, json_type }, 403, "Requests from web pages are refused" },
        { "another path", "/other", { bearer, json_type }, 404, "Not found" },
        // The path comes before the token, as in the full tests.
        { "another path and no token", "/other", { json_type }, 404, "Not found" },
        { "no token", "/control", { json_type }, 401, "A valid token is needed (Authorization: Bearer …)" },
        { "a wrong token", "/mcp", { "Authorization: Bearer " + token.substr(1), json_type }, 401,
            "A valid token is needed (Authorization: Bearer …)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply
            = send_probe(Probe { .url = url(c.path), .headers = c.headers, .body = body, .expect_continue = true });
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, error_body("null", -32000, c.message));
        EXPECT_TRUE(reply.interim.empty());
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    }
    EXPECT_TRUE(hub.seen().empty());
    // A head that passes gets its 100 and goes on to the body.
    auto passing = send_probe(Probe { .url = url("/control"),
        .headers = { bearer, json_type },
        .body = R"({"jsonrpc":"2.0","id":1,"method":"x"})",
        .expect_continue = true });
    EXPECT_EQ(passing.interim, std::vector<long> { 100 });
    EXPECT_EQ(passing.status, 200);
}

// A hostile client's timing, in a process of its own: its ten thousand connections leave nothing behind for the
// thread and timing counts of the other endpoint cases.
class EndpointSecurity : public Endpoint { };

// The time to refuse a wrong token of the token's full length and one of a single byte, over one kept connection, in
// interleaved batches so that a change of the machine's load falls on both alike. A difference a client could use
// would show in the medians of ten thousand tries each; what the machine's load adds stays far below the bound.
TEST_F(EndpointSecurity, AWrongTokenTakesNoLongerAtFullLengthThanAtOneByte)
{
    std::string full_length = token;
    for (char& c : full_length)
        c = c == 'A' ? 'B' : 'A';
    const std::string wrong[] = { full_length, "A" };
    auto request = [&](const std::string& presented) {
        return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer "
            + presented + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    };
    const std::string requests[] = { request(wrong[0]), request(wrong[1]) };
    // Every answer ends its connection, so each request gets a new one, made before its time is taken.
    std::optional<testkit::IdleConnection> connection;
    std::string pending;
    // Sends one request and reads its whole answer; gives its status.
    auto exchange = [&](const std::string& bytes) {
        if (::send(connection->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            return 0;
        char buffer[4096];
        for (;;) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length_at = pending.find("Content-Length: ");
                const std::size_t length = length_at < end ? std::stoul(pending.substr(length_at + 16)) : 0;
                if (pending.size() >= end + 4 + length) {
                    const int status = testkit::raw_status(pending);
                    pending.erase(0, end + 4 + length);
                    return status;
                }
            }
            const ssize_t got = ::recv(connection->fd(), buffer, sizeof buffer, 0);
            if (got <= 0)
                return 0;
            pending.append(buffer, std::size_t(got));
        }
    };

    constexpr int rounds = 200;
    constexpr int batch = 50;
    std::vector<double> micros[2];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (round + turn) % 2;
            for (int i = 0; i < batch; ++i) {
                connection.reset();
                connection.emplace(port);
                pending.clear();
                const auto before = std::chrono::steady_clock::now();
                const int status = exchange(requests[which]);
                const auto after = std::chrono::steady_clock::now();
                ASSERT_EQ(status, 401);
                micros[which].push_back(std::chrono::duration<double, std::micro>(after - before).count());
            }
        }
    }
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    ASSERT_EQ(micros[0].size(), 10000u);
    const double full = median(micros[0]);
    const double one = median(micros[1]);
    EXPECT_LT(std::abs(full - one), std::max(0.25 * std::min(full, one), 25.0))
        << "median of a full-length token " << full << " us, of one byte " << one << " us";
    EXPECT_TRUE(hub.seen().empty());
}

TEST_F(Endpoint, AHubThatCannotBeReachedGivesInternalErrorAtOnce)
{
    hub.make_unreachable();
    // The clock never moves here, so no limit ran out: each failure came at once.
    auto init = send_probe(post("/mcp", R"({"jsonrpc":"2.0","id":"i","method":"initialize"})"));
    EXPECT_EQ(init.body, error_body("\"i\"", -32603, "Internal error"));
    auto key = init.header("Mcp-Session-Id").value_or("");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(
        send_probe(post("/control", R"({"id":[2],"method":"x"})")).body, error_body("[2]", -32603, "Internal error"));
    EXPECT_EQ(control->waiting_relays().get(), 0u);
    // The failed initialize left no session behind.
    EXPECT_EQ(send_probe(post("/mcp", R"({"id":1,"method":"ping"})", { "Mcp-Session-Id: " + key })).status, 404);
}

TEST_F(Endpoint, RelayIdsCountUpAndMessagesReachThePageWithSortedKeys)
{
    auto session = initialize();
    send_probe(post("/control", R"({"method":"x","id":1,"b":{"z":0,"a":1}})"));
    send_probe(post("/mcp", R"({"method":"y","id":2})", { "Mcp-Session-Id: " + session }));
    auto seen = hub.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].id, i + 1);
    EXPECT_EQ(seen[1].text, R"({"b":{"a":1,"z":0},"id":1,"method":"x"})");
    EXPECT_EQ(seen[1].key, "control:control");
    EXPECT_EQ(seen[2].key, session);
    EXPECT_EQ(control->waiting_relays().get(), 0u);
}

TEST_F(Endpoint, APageThatNeverAnswersGivesInternalErrorAtTheLimitAndALateAnswerChangesNothing)
{
    hub.answer_with([](const json&, const std::string&) { return std::nullopt; });
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string answer;
    } cases[] = {
        { "initialize", "/mcp", R"({"jsonrpc":"2.0","id":"i","method":"initialize"})",
            error_body("\"i\"", -32603, "Internal error") },
        { "a /control request", "/control", R"({"id":"late","method":"x"})",
            error_body("\"late\"", -32603, "Internal error") },
    };
    std::size_t sent = 0;
    std::string session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = post_later(c.path, c.body);
        hub.wait_for(++sent);
        ASSERT_EQ(clock.next_timer(), clock.now() + relay_limit);
        clock.advance(relay_limit - 1ms);
        // Asked after the time moved: a relay that had run out would be gone.
        EXPECT_EQ(control->waiting_relays().get(), 1u);
        clock.advance(1ms);
        auto got = reply.get();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, c.answer);
        EXPECT_EQ(control->waiting_relays().get(), 0u);
        if (c.path == "/mcp")
            session = got.header("Mcp-Session-Id").value_or("");
    }
    EXPECT_TRUE(qv_control_reply(*control, "main", hub.seen().back().id, json("late"), false));
    // The initialize that ran out left no session.
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(send_probe(post("/mcp", R"({"id":1,"method":"ping"})", { "Mcp-Session-Id: " + session })).status, 404);
}

// A stop answers at once; the stopped server lets the answers it is still writing go out for the drain's time on
// the endpoint's clock, then drops them and lets its port go.
TEST_F(Endpoint, AStopDoesNotWaitForTheDrainAndTheDrainEndsAtItsLimit)
{
    constexpr auto drain = 2000ms;
    // An answer far larger than the socket buffers, to a client that never reads it.
    hub.answer_with([](const json& message, const std::string&) -> std::optional<json> {
        return json { { "jsonrpc", "2.0" }, { "id", message["id"] }, { "result", std::string(64 << 20, 'x') } };
    });
    testkit::IdleConnection reader_that_never_reads(port);
    const std::string body = R"({"id":1,"method":"x"})";
    const std::string request = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nAuthorization: Bearer " + token
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(
        ::send(reader_that_never_reads.fd(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    hub.wait_handled(1);
    ASSERT_EQ(control->waiting_relays().get(), 0u);

    control->stop().get();
    EXPECT_EQ(control->status().get().dump(), R"({"running":false})");
    ASSERT_EQ(clock.next_timer(), clock.now() + drain);
    // Two turns of the sequence after a move of the time: the drain's end, and the closing it queues, have run.
    auto settle = [&] {
        control->status().get();
        control->status().get();
    };
    clock.advance(drain - 1ms);
    settle();
    EXPECT_FALSE(platform::listen_on_loopback(port)) << "the draining server still holds its port";
    clock.advance(1ms);
    settle();
    EXPECT_TRUE(platform::listen_on_loopback(port));
}

TEST_F(Endpoint, TheReplyCommandTakesOnlyTheHubsAnswersAndMissingWins)
{
    hub.answer_with([](const json&, const std::string&) { return std::nullopt; });
    auto waiting = post_later("/control", R"({"id":9,"method":"x"})");
    const auto id = hub.wait_for(1);
    auto refused = qv_control_reply(*control, "app-notes-1", id, json("forged"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not_allowed: only the hub");
    EXPECT_EQ(control->waiting_relays().get(), 1u);
    EXPECT_TRUE(qv_control_reply(*control, "main", id, json("ignored"), true));
    EXPECT_EQ(waiting.get().body, error_body("null", -32603, "Vantry's hub is not listening"));
    // An answer for a relay that is not waiting is dropped and still succeeds.
    EXPECT_TRUE(qv_control_reply(*control, "main", 999, json(1), false));
}

TEST_F(Endpoint, ANewTokenRefusesTheOldOneAndEndsEverySession)
{
    auto session = initialize();
    const std::string old = token;
    token = control->new_token().get();
    auto probe = post("/mcp", R"({"id":1,"method":"ping"})", { "Mcp-Session-Id: " + session });
    EXPECT_EQ(send_probe(probe).status, 404);
    token = old;
    EXPECT_EQ(send_probe(post("/control", R"({"id":1,"method":"x"})")).status, 401);
}

TEST_F(Endpoint, AStopLetsWaitingRequestsFinishAndTheShellsEndAnswersThem)
{
    hub.answer_with([](const json&, const std::string&) { return std::nullopt; });
    auto waiting = post_later("/control", R"({"id":1,"method":"x"})");
    const auto id = hub.wait_for(1);
    control->stop().get();
    // A request after the stop is not relayed; the waiting one still gets the page's answer.
    auto after = send_probe(post("/control", R"({"id":2,"method":"x"})"));
    EXPECT_EQ(after.status, 500);
    EXPECT_TRUE(qv_control_reply(*control, "main", id, echo(json { { "id", 1 } }, "k"), false));
    EXPECT_EQ(waiting.get().status, 200);
    // The old server may still hold its port while it lets go of the last connection, so the new start may take
    // the next one: the requests below go where the new start says.
    auto restarted = control->start(hub.link()).get();
    ASSERT_TRUE(restarted) << restarted.error();
    port = (*restarted)["port"];
    token = (*restarted)["token"];

    auto quitting = post_later("/control", R"({"id":3,"method":"x"})");
    hub.wait_for(2);
    // On the test's clock, which does not move: the answer comes from the shut-down, not from a limit.
    control->shut_down();
    EXPECT_EQ(quitting.get().body, error_body("3", -32603, "Internal error"));
}

// While the endpoint is busy, the connections made meanwhile wait in the kernel's queue for it: a flood of them (which
// the endpoint drops once it takes them) must not fill that queue, or the kernel turns a good client's connection
// away and the client waits a second or more for its next try.
TEST(ControlListener, ConnectionsMadeWhileTheEndpointIsBusyAllWaitForIt)
{
    int system_cap = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_cap;
    if (system_cap < 400)
        GTEST_SKIP() << "the system caps every listener's queue at " << system_cap;
    testkit::ManualClock clock;
    auto control = std::make_shared<Control>(test_ports(), relay_limit, clock);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hub link runs on the endpoint's own sequence, so while it waits the endpoint takes no connection.
    auto status = control
                      ->start([&entered, &control, released](std::uint64_t id, std::string, std::string) {
                          entered.set_value();
                          released.wait();
                          control->fail_relay(id, "released");
                      })
                      .get();
    ASSERT_TRUE(status) << status.error();
    const std::uint16_t port = (*status)["port"];
    const std::string token = (*status)["token"];
    auto busy = std::async(std::launch::async, [&] {
        return send_probe(Probe { .url = "http://127.0.0.1:" + std::to_string(port) + "/control",
            .headers = { "Authorization: Bearer " + token, "Content-Type: application/json" },
            .body = R"({"id":1,"method":"x"})" });
    });
    entered.get_future().wait();

    std::vector<int> clients;
    std::size_t connected = 0;
    for (int i = 0; i < 400; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A connection the kernel turned away is tried again only after a second; the test's patience is shorter.
        timeval patience { .tv_sec = 0, .tv_usec = 500000 };
        ::setsockopt(clients.back(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        ++connected;
    }
    release.set_value();
    EXPECT_EQ(connected, 400u);
    EXPECT_EQ(busy.get().status, 200);
    for (int fd : clients)
        ::close(fd);
    control->shut_down();
}

TEST_F(Endpoint, IdleAndSlowConnectionsHoldNoThreadAndDelayNobody)
{
    const int threads_before = testkit::thread_count();
    std::vector<testkit::IdleConnection> idle;
    for (int i = 0; i < 500; ++i)
        idle.emplace_back(port);
    // A client that sends its request a byte at a time, and one whose body stops midway.
    testkit::IdleConnection slow(port);
    ::send(slow.fd(), "PO", 2, MSG_NOSIGNAL);
    testkit::IdleConnection cut(port);
    const std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"id\":";
    ::send(cut.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    // GLib's own helper threads may end meanwhile; none may start for a connection.
    EXPECT_LE(testkit::thread_count(), threads_before);

    // The clock does not move, so nothing of the endpoint waited for time to pass before this answer.
    auto reply = send_probe(post("/control", R"({"id":1,"method":"x"})"));
    EXPECT_EQ(reply.status, 200);
}

} // namespace
} // namespace quorvane_desktop::control
