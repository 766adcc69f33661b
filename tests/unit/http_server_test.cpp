#include "platform/net/http_server.h"
#include "support/http_probe.h"
#include "support/manual_clock.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop::platform {
namespace {

using namespace std::chrono_literals;
using testkit::Probe;
using testkit::send_probe;

// A server on a free loopback port whose requests wait until the test answers them.
class Server : public ::testing::Test {
protected:
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<HttpExchange>> waiting;
    std::unique_ptr<HttpServer> server;
    // When set, requests are answered on the server's thread as they come.
    std::function<void(HttpExchange&)> answer_at_once;

    // When set, a request whose head it answers is answered at once, before its body.
    std::function<std::optional<HttpReply>(const HttpExchange&)> answer_head;
    std::atomic<int> handled { 0 };
    std::size_t connection_limit = 256;
    std::size_t bodies_limit = 64 * 1024 * 1024;

    void SetUp() override { start(1024); }

    void start(std::size_t body_limit, Clock* clock = nullptr)
    {
        auto listener = listen_on_loopback(0);
        ASSERT_TRUE(listener) << listener.error();
        auto made = HttpServer::create(std::move(*listener),
            HttpServerOptions { .body_limit = body_limit,
                .server_name = "probe-server",
                .on_request =
                    [this](auto exchange) {
                        ++handled;
                        if (answer_at_once) {
                            answer_at_once(*exchange);
                            return;
                        }
                        std::lock_guard lock(mutex);
                        waiting.push_back(std::move(exchange));
                        arrived.notify_all();
                    },
                .on_head = [this](const HttpExchange& exchange) -> std::optional<HttpReply> {
                    return answer_head ? answer_head(exchange) : std::nullopt;
                },
                .clock = clock,
                .connection_limit = connection_limit,
                .bodies_limit = bodies_limit });
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
    }

    std::string url(const std::string& path = "/x") const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    // Waits until count requests wait, and takes them.
    std::vector<std::shared_ptr<HttpExchange>> take(std::size_t count)
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 20s, [&] { return waiting.size() >= count; });
        std::vector<std::shared_ptr<HttpExchange>> taken(waiting.begin(), waiting.end());
        waiting.clear();
        return taken;
    }

    // Sends probe on a thread of its own; the reply comes through the future.
    std::future<testkit::ProbeReply> send_later(Probe probe)
    {
        return std::async(std::launch::async, [probe] { return send_probe(probe); });
    }
};

TEST_F(Server, RequestsWaitPausedAndAreAnsweredFromAnotherThreadWithoutAThreadEach)
{
    const int threads_before = testkit::thread_count();
    std::vector<std::string> requests;
    for (int i = 0; i < 50; ++i)
        requests.push_back("GET /n/" + std::to_string(i) + "?q HTTP/1.1\r\nHost: a\r\n\r\n");
    // Raw connections without a thread of their own: open them all, then read them all.
    std::vector<testkit::IdleConnection> connections;
    for (const auto& request : requests) {
        connections.emplace_back(server->port());
        ::send(connections.back().fd(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    auto exchanges = take(50);
    ASSERT_EQ(exchanges.size(), 50u);
    // GLib's own helper threads may end meanwhile; none may start for a connection.
    EXPECT_LE(testkit::thread_count(), threads_before);

    std::thread answerer([&] {
        for (auto& exchange : exchanges)
            exchange->respond(HttpReply { .status = 200, .body = exchange->path() });
    });
    answerer.join();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        std::string answer;
        char buffer[2048];
        while (answer.find("/n/") == std::string::npos) {
            const ssize_t got = ::recv(connections[i].fd(), buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, std::size_t(got));
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_TRUE(answer.ends_with("/n/" + std::to_string(i))) << answer;
    }
}

TEST_F(Server, OnlyTheFirstAnswerCountsAndAnUnansweredRequestGetsAnEmpty500)
{
    auto first = send_later(Probe { .method = "GET", .url = url() });
    auto exchange = take(1).at(0);
    exchange->respond(HttpReply { .status = 201, .body = "one" });
    exchange->respond(HttpReply { .status = 202, .body = "two" });
    auto reply = first.get();
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "one");

    auto second = send_later(Probe { .method = "GET", .url = url() });
    take(1).clear();
    reply = second.get();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
}

TEST_F(Server, TellsTheTargetAsWritten)
{
    answer_at_once = [](HttpExchange& exchange) {
        std::string seen = exchange.method() + " " + exchange.path() + " "
            + (exchange.query() ? "[" + *exchange.query() + "]" : "none") + " " + exchange.target_authority();
        exchange.respond(HttpReply { .status = 200, .body = seen });
    };
    const std::string port = std::to_string(server->port());
    struct Case {
        Probe probe;
        std::string seen;
    } cases[] = {
        { Probe { .method = "GET", .url = url("/mcp") }, "GET /mcp none 127.0.0.1:" + port },
        { Probe { .method = "GET", .url = url("/mcp?") }, "GET /mcp [] 127.0.0.1:" + port },
        { Probe { .method = "GET", .url = url("/mcp?a=1") }, "GET /mcp [a=1] 127.0.0.1:" + port },
        // libsoup decodes escaped unreserved characters of the path before anyone sees it.
        { Probe { .method = "GET", .url = url("/%6Dcp") }, "GET /mcp none 127.0.0.1:" + port },
        { Probe { .method = "post", .url = url("/mcp"), .headers = { "Host: LocalHost:9" } },
            "post /mcp none LocalHost:9" },
        { Probe { .method = "GET", .url = url(), .target = "http://elsewhere:81/mcp" }, "GET /mcp none elsewhere:81" },
    };
    for (const auto& c : cases) {
        auto reply = send_probe(c.probe);
        EXPECT_EQ(reply.body, c.seen) << c.probe.url;
    }
}

TEST_F(Server, EveryHeaderLineReachesTheHandler)
{
    answer_at_once = [](HttpExchange& exchange) {
        std::string seen;
        for (const auto& header : exchange.headers())
            seen += header.name + "=" + header.value + ";";
        exchange.respond(HttpReply { .status = 200, .body = seen });
    };
    auto answer = testkit::send_raw(
        server->port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-B: 2\r\nHost: localhost:2\r\nX-A:\r\n\r\n");
    // Lines of one name keep their order; libsoup lists its well-known names before the others.
    EXPECT_TRUE(answer.ends_with("Host=127.0.0.1:1;Host=localhost:2;X-B=2;X-A=;")) << answer;
}

TEST_F(Server, RepliesCarryDateServerAndFramingAndCloseTheirConnection)
{
    answer_at_once = [](HttpExchange& exchange) {
        const unsigned status = exchange.path() == "/none" ? 204 : exchange.path() == "/empty" ? 202 : 200;
        std::optional<std::string> body;
        if (status == 200)
            body = exchange.body();
        exchange.respond(
            HttpReply { .status = status, .headers = { { "X-First", "1" }, { "X-Second", "2" } }, .body = body });
    };
    struct Case {
        Probe probe;
        long status;
    } cases[] = {
        { Probe { .url = url("/body"), .body = std::string(600, 'a'), .expect_continue = true }, 200 },
        { Probe { .url = url("/body"), .body = "short" }, 200 },
        { Probe { .method = "DELETE", .url = url("/none") }, 204 },
        { Probe { .url = url("/empty"), .body = "x" }, 202 },
    };
    for (const auto& c : cases) {
        auto reply = send_probe(c.probe);
        SCOPED_TRACE(c.probe.url);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.header("Date"));
        EXPECT_EQ(reply.header("Server"), "probe-server");
        EXPECT_EQ(reply.header("X-First"), "1");
        EXPECT_EQ(reply.interim, c.probe.expect_continue ? std::vector<long> { 100 } : std::vector<long> {});
        EXPECT_EQ(reply.body, c.status == 200 ? *c.probe.body : "");
        EXPECT_EQ(reply.header("Content-Length").value_or("none"),
            c.status == 204 ? "none" : std::to_string(reply.body.size()));
        EXPECT_EQ(reply.header("Connection"), "close");
    }
}

TEST_F(Server, BodiesOverTheLimitAreCountedNotKept)
{
    answer_at_once = [](HttpExchange& exchange) {
        exchange.respond(HttpReply {
            .status = exchange.body_over_limit() ? 413u : 200u, .body = std::to_string(exchange.body().size()) });
    };
    struct Case {
        const char* name;
        Probe probe;
        long status;
        std::string body;
        std::vector<long> interim;
    } cases[] = {
        { "exactly the limit", Probe { .url = url(), .body = std::string(1024, 'a') }, 200, "1024", {} },
        { "one byte more", Probe { .url = url(), .body = std::string(1025, 'a') }, 413, "0", {} },
        // Refused on its announced length, before the client sends anything of it.
        { "announced with 100-continue",
            Probe { .url = url(), .body = std::string(100000, 'a'), .expect_continue = true }, 413, "0", {} },
        { "chunked, over",
            Probe { .url = url(), .headers = { "Transfer-Encoding: chunked" }, .body = std::string(5000, 'a') }, 413,
            "", {} },
        { "chunked, within",
            Probe { .url = url(), .headers = { "Transfer-Encoding: chunked" }, .body = std::string(1000, 'a') }, 200,
            "1000", {} },
    };
    for (const auto& c : cases) {
        auto reply = send_probe(c.probe);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        } else {
            EXPECT_LE(std::stoul(reply.body), 1024u);
        }
        EXPECT_EQ(reply.interim, c.interim);
    }
}

TEST_F(Server, AHeadAnsweredAtOnceNeverWaitsForItsBody)
{
    answer_head = [](const HttpExchange& exchange) -> std::optional<HttpReply> {
        if (exchange.path() != "/refused")
            return std::nullopt;
        return HttpReply { .status = 403, .headers = { { "X-Head", exchange.method() } }, .body = "no" };
    };
    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "yes" }); };
    auto refused
        = send_probe(Probe { .url = url("/refused"), .body = std::string(1000, 'a'), .expect_continue = true });
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "no");
    EXPECT_EQ(refused.header("X-Head"), "POST");
    EXPECT_TRUE(refused.interim.empty());
    EXPECT_EQ(handled.load(), 0);
    auto passed = send_probe(Probe { .url = url("/passed"), .body = std::string(1000, 'a'), .expect_continue = true });
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.interim, std::vector<long> { 100 });
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(Server, ATimerFiresOnlyForARequestStillWaiting)
{
    auto waits = send_later(Probe { .method = "GET", .url = url("/late") });
    auto answered = send_later(Probe { .method = "GET", .url = url("/early") });
    auto exchanges = take(2);
    ASSERT_EQ(exchanges.size(), 2u);
    std::atomic<int> fired { 0 };
    for (auto& exchange : exchanges) {
        std::weak_ptr<HttpExchange> weak = exchange;
        exchange->after(50ms, [weak, &fired] {
            ++fired;
            if (auto held = weak.lock())
                held->respond(HttpReply { .status = 504, .body = "timer" });
        });
        if (exchange->path() == "/early")
            exchange->respond(HttpReply { .status = 200, .body = "early" });
    }
    EXPECT_EQ(waits.get().body, "timer");
    EXPECT_EQ(answered.get().body, "early");
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(Server, StopAnswersWaitingRequestsBeforeItDropsTheConnections)
{
    auto waiting_reply = send_later(Probe { .method = "GET", .url = url() });
    auto exchange = take(1).at(0);
    testkit::IdleConnection idle(server->port());
    server->stop();
    auto reply = waiting_reply.get();
    EXPECT_EQ(reply.status, 500) << reply.error;
    // Answers after the stop go nowhere and harm nothing.
    exchange->respond(HttpReply { .status = 200 });
    EXPECT_FALSE(send_probe(Probe { .method = "GET", .url = url(), .timeout = 2s }).error.empty());
}

TEST_F(Server, AClientThatWentAwayLeavesTheServerServing)
{
    {
        testkit::IdleConnection gone(server->port());
        const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc";
        ::send(gone.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    }
    auto paused = send_later(Probe { .method = "GET", .url = url("/paused"), .timeout = 500ms });
    auto exchange = take(1).at(0);
    // The client of the paused request hangs up before its answer comes.
    EXPECT_FALSE(paused.get().error.empty());
    exchange->respond(HttpReply { .status = 200, .body = "late" });

    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "ok" }); };
    EXPECT_EQ(send_probe(Probe { .method = "GET", .url = url() }).body, "ok");
}

TEST(ServerListener, APortInUseCannotBeBoundTwice)
{
    auto first = listen_on_loopback(0);
    ASSERT_TRUE(first);
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(first->get(), reinterpret_cast<sockaddr*>(&address), &length);
    auto second = listen_on_loopback(ntohs(address.sin_port));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("bind"), std::string::npos);
}

} // namespace
} // namespace quorvane_desktop::platform

namespace quorvane_desktop::platform {
namespace {

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A client that asks to keep its connection and then closes it, or only says it has sent all, leaves nothing open.
TEST_F(Server, ConnectionsTheClientClosedLeaveNoDescriptorBehind)
{
    answer_at_once = [](HttpExchange& exchange) {
        exchange.respond(HttpReply { .status = exchange.body_over_limit() ? 413u : 403u });
    };
    const int before = open_descriptors();
    for (int i = 0; i < 30; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A third announce a body over the limit and never send it.
        const std::string request = i % 3 == 2
            ? "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"
            : "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Half of them say they are done sending, as a client may.
        if (i % 2)
            ::shutdown(fd, SHUT_WR);
        char buffer[512];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace quorvane_desktop::platform

namespace quorvane_desktop::platform {
namespace {

// A socket connected to port, made before descriptors ran out; -1 when it cannot connect.
int connect_socket(int fd, std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

TEST_F(Server, AnAcceptThatFailsForWantOfDescriptorsIsTriedAgainLater)
{
    testkit::ManualClock clock;
    server.reset();
    start(1024, &clock);
    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "ok" }); };
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    // Every descriptor of the process in use: the server's accepts fail with EMFILE.
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = rlim_t(*std::max_element(clients.begin(), clients.end()) + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        fillers.push_back(fd);
    bool connected = true;
    for (int fd : clients)
        connected = connected && connect_socket(fd, server->port()) == 0;
    // The failed accept waits for a later try rather than ending the listener.
    const auto retry = clock.next_timer();
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(retry.has_value());

    clock.advance(*retry - clock.now());
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int fd : clients) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[512];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, std::size_t(got));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        ::close(fd);
    }
    EXPECT_EQ(send_probe(Probe { .method = "GET", .url = url(), .timeout = 5s }).body, "ok");
}

TEST_F(Server, ConnectionsLeaveNoMemoryBehind)
{
    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 403, .body = "no" }); };
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    auto round = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(testkit::raw_status(testkit::send_raw(server->port(), request)), 403);
    };
    // The first connections fill GLib's and libsoup's caches; later ones must add nothing.
    round(2000);
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    round(10000);
    malloc_trim(0);
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 10000 * 40) << "before " << before << ", after " << after;
}

// A connection that ends before its request line is in, however it ends, leaves nothing behind either; an attacker
// that opens connections and lets them go, or has them dropped, never grows the server.
TEST_F(Server, ConnectionsThatEndBeforeTheirRequestLeaveNoMemoryBehind)
{
    connection_limit = 8;
    server.reset();
    start(1024);
    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "ok" }); };
    struct Case {
        const char* name;
        std::string sent;
        // Otherwise the client keeps it open until newcomers made the server drop it.
        bool client_closes;
    } cases[] = {
        { "closed without a byte", "", true },
        { "closed midway through the request line", "POST /x HT", true },
        { "dropped for a newcomer without a byte", "", false },
        { "dropped for a newcomer midway through the request line", "GET /x HT", false },
    };
    auto heap = [] {
        malloc_trim(0);
        return mallinfo2().uordblks;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto round = [&](int count) {
            std::deque<testkit::IdleConnection> open;
            for (int i = 0; i < count; ++i) {
                open.emplace_back(server->port());
                if (!c.sent.empty())
                    ::send(open.back().fd(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
                if (c.client_closes || open.size() > 4 * connection_limit)
                    open.pop_front();
                // A request now and then keeps the client from running ahead of the server's accepts, where the
                // listener's queue overflows and a connection waits a second for the kernel to try it again.
                if (i % 50 == 49) {
                    ASSERT_EQ(send_probe(Probe { .method = "GET", .url = url() }).body, "ok");
                }
            }
        };
        // The first connections fill GLib's and libsoup's caches; later ones must add nothing.
        round(1000);
        const std::size_t before = heap();
        round(2000);
        std::size_t after = 0;
        EXPECT_TRUE(testkit::wait_until([&] { return (after = heap()) < before + 2000 * 40; }, 10s))
            << "before " << before << ", after " << after;
    }
}

} // namespace
} // namespace quorvane_desktop::platform

namespace quorvane_desktop::platform {
namespace {

// Reads until the server closes the connection; what came, marked when no end came within 20 s.
std::string read_to_end(int fd)
{
    timeval limit { .tv_sec = 20, .tv_usec = 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, std::size_t(got));
    return got == 0 ? answer : answer + "[still open]";
}

TEST_F(Server, AConnectionWhoseRequestIsNotInWithinTheReadLimitIsDropped)
{
    testkit::ManualClock clock;
    server.reset();
    start(1024, &clock);
    answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "ok" }); };
    testkit::IdleConnection finishing(server->port());
    testkit::IdleConnection slow(server->port());
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n";
    for (int fd : { finishing.fd(), slow.fd() })
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Connections are taken in the order they came: once a later one is served, both above are open.
    EXPECT_EQ(send_probe(Probe { .method = "GET", .url = url() }).body, "ok");

    clock.advance(10s - 1ms);
    const std::string rest = "\r\nabcd";
    ::send(finishing.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    const std::string answer = read_to_end(finishing.fd());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    clock.advance(1ms);
    EXPECT_EQ(read_to_end(slow.fd()), "");
    // The server goes on serving.
    EXPECT_EQ(send_probe(Probe { .method = "GET", .url = url() }).body, "ok");
}

TEST_F(Server, OverTheConnectionLimitTheOldestConnectionNotWithTheHandlerGoes)
{
    connection_limit = 4;
    server.reset();
    start(1024);
    auto waiting_reply = send_later(Probe { .method = "GET", .url = url("/waiting") });
    auto waiting = take(1).at(0);
    std::vector<testkit::IdleConnection> idle;
    for (int i = 0; i < 4; ++i)
        idle.emplace_back(server->port());
    // The fifth connection dropped the first idle one, and the good client's the second.
    auto good_reply = send_later(Probe { .method = "GET", .url = url("/good") });
    auto good = take(1).at(0);
    EXPECT_EQ(good->path(), "/good");
    good->respond(HttpReply { .status = 200, .body = "good" });
    waiting->respond(HttpReply { .status = 200, .body = "waiting" });
    EXPECT_EQ(good_reply.get().body, "good");
    EXPECT_EQ(waiting_reply.get().body, "waiting");
    EXPECT_EQ(read_to_end(idle[0].fd()), "");
    EXPECT_EQ(read_to_end(idle[1].fd()), "");
}

// Clients that sent their requests and went away while the handler still thinks hold no place: at the limit, a
// newcomer takes the place of one whose client closed its side, and the others wait on for their answers.
TEST_F(Server, AtTheConnectionLimitAClientThatWentAwayMakesRoomForANewcomer)
{
    connection_limit = 4;
    server.reset();
    start(1024);
    const std::string request = "GET /waiting HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        const char* name;
        // Leaves on the client's socket; the socket is closed afterwards unless it was.
        std::function<void(int& fd)> leave;
        // What the client that left still reads, when it can read.
        std::optional<std::string> read;
    } cases[] = {
        { "closed",
            [](int& fd) {
                ::close(fd);
                fd = -1;
            },
            std::nullopt },
        { "reset",
            [](int& fd) {
                linger hard { .l_onoff = 1, .l_linger = 0 };
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
                fd = -1;
            },
            std::nullopt },
        // A client that only says it has sent all cannot be told from one that went; it hears the empty 500.
        { "said it sent all", [](int& fd) { ::shutdown(fd, SHUT_WR); }, "HTTP/1.1 500" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_at_once = nullptr;
        const int descriptors = open_descriptors();
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(connect_socket(clients.back(), server->port()), 0);
            ::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL);
        }
        auto held = take(4);
        ASSERT_EQ(held.size(), 4u);
        c.leave(clients[1]);

        answer_at_once = [](HttpExchange& exchange) { exchange.respond(HttpReply { .status = 200, .body = "good" }); };
        EXPECT_EQ(send_probe(Probe { .method = "GET", .url = url("/good"), .timeout = 5s }).body, "good");
        if (c.read) {
            EXPECT_TRUE(read_to_end(clients[1]).starts_with(*c.read));
        }
        // The others still get their answers; the late one for the client that left goes nowhere.
        for (auto& exchange : held)
            exchange->respond(HttpReply { .status = 200, .body = "waited" });
        for (int i : { 0, 2, 3 })
            EXPECT_TRUE(read_to_end(clients[std::size_t(i)]).ends_with("waited"));
        for (int fd : clients) {
            if (fd >= 0)
                ::close(fd);
        }
        // The next case starts with the server holding none of these.
        EXPECT_TRUE(testkit::wait_until([&] { return open_descriptors() <= descriptors; }, 10s));
    }
}

TEST_F(Server, BodiesTogetherStayWithinTheirLimit)
{
    bodies_limit = 3000;
    server.reset();
    start(1024);
    std::vector<std::future<testkit::ProbeReply>> replies;
    for (int i = 0; i < 3; ++i)
        replies.push_back(send_later(Probe { .url = url(), .body = std::string(1000, 'a') }));
    auto held = take(3);
    ASSERT_EQ(held.size(), 3u);
    for (const auto& exchange : held)
        EXPECT_FALSE(exchange->body_over_limit());

    struct Case {
        const char* name;
        Probe probe;
        std::vector<long> interim;
    } cases[] = {
        { "sent", Probe { .url = url(), .body = "b" }, {} },
        // Refused on its announced length: the client never sends it.
        { "announced", Probe { .url = url(), .body = "b", .expect_continue = true }, {} },
        { "chunked", Probe { .url = url(), .headers = { "Transfer-Encoding: chunked" }, .body = "b" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send_later(c.probe);
        auto refused = take(1).at(0);
        EXPECT_TRUE(refused->body_over_limit());
        EXPECT_EQ(refused->body(), "");
        refused->respond(HttpReply { .status = 413 });
        auto got = reply.get();
        EXPECT_EQ(got.status, 413);
        EXPECT_EQ(got.interim, c.interim);
    }

    // Answered and let go, the bodies make room again.
    for (auto& exchange : held)
        exchange->respond(HttpReply { .status = 200 });
    held.clear();
    for (auto& reply : replies)
        EXPECT_EQ(reply.get().status, 200);
    answer_at_once = [](HttpExchange& exchange) {
        exchange.respond(HttpReply { .status = exchange.body_over_limit() ? 413u : 200u });
    };
    EXPECT_EQ(send_probe(Probe { .url = url(), .body = std::string(1000, 'a') }).status, 200);
}

} // namespace
} // namespace quorvane_desktop::platform
