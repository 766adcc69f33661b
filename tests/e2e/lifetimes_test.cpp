#include "e2e/support/shell_process.h"
#include "platform/net/http_server.h"
#include "support/http_probe.h"
#include "support/silent_secret_service.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// A proxy on the loopback that takes every connection and never answers: the shell's request to the website then
// waits until its own limit of 60 s, as behind a website that holds its answer.
class HoldingProxy {
public:
    HoldingProxy()
    {
        auto listener = platform::listen_on_loopback(0, 16);
        if (!listener)
            throw std::runtime_error("holding proxy: " + listener.error());
        m_fd = std::move(*listener);
        sockaddr_in address {};
        socklen_t length = sizeof(address);
        if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("holding proxy: no socket");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready { m_fd.get(), POLLIN, 0 };
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                const int client = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    m_clients.push_back(client);
                    ++m_connections;
                }
            }
        });
    }
    ~HoldingProxy()
    {
        m_stop = true;
        m_thread.join();
        for (int client : m_clients)
            ::close(client);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int connections() const { return m_connections; }

private:
    platform::UniqueFd m_fd;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_connections = 0;
    std::vector<int> m_clients;
    std::thread m_thread;
};

std::string page_running(const std::string& script)
{
    return "<!doctype html><title>held</title><script>" + script + "</script>";
}

long long milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class Lifetimes : public ::testing::Test {
protected:
    // The person closes the last window while the page's call waits. The shell ends with status 0 while the wait is
    // still held (it is cut short, never waited out: each held party below would hold it a minute or more), leaves
    // its state file whole, and a start right after it opens a window of its own rather than handing its command
    // line to the dying process.
    void expect_whole_exit_while_held(ShellProcess& shell)
    {
        const auto before = std::chrono::steady_clock::now();
        const auto status = shell.close_and_wait(30s);
        ASSERT_TRUE(status) << shell.stderr_text();
        EXPECT_EQ(*status, 0) << shell.stderr_text();
        std::printf("close with a held call: %lld ms\n", milliseconds(std::chrono::steady_clock::now() - before));

        const fs::path state = home.config_dir() / ".window-state.json";
        ASSERT_TRUE(fs::exists(state));
        std::ifstream in(state);
        const auto parsed = nlohmann::json::parse(in, nullptr, false);
        EXPECT_TRUE(parsed.is_object() && parsed.contains("main")) << parsed.dump();

        ShellProcess again(home, bus, options);
        EXPECT_FALSE(window_with_role(again.pid(), "main").empty()) << again.stderr_text();
        const auto second = again.close_and_wait(10s);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, 0);
    }

    XSession x;
    TempHome home;
    SessionBus bus;
    HoldingProxy proxy;
    LaunchOptions options;
};

// The website holds the answer to the sign-in's code request (the shell would wait 60 s for it).
TEST_F(Lifetimes, ClosingTheLastWindowDuringAHeldSignInEndsAtOnce)
{
    options.env = { { "HTTPS_PROXY", proxy.address() }, { "NO_PROXY", "" }, { "no_proxy", "" } };
    options.desktop_root
        = write_app(home.path() / "site", page_running("quorvaneDesktop.account.signIn().catch(() => {});"));
    ShellProcess shell(home, bus, options);
    ASSERT_FALSE(window_with_role(shell.pid(), "main").empty());
    ASSERT_TRUE(wait_until([&] { return proxy.connections() >= 1; }));
    expect_whole_exit_while_held(shell);
}

// The credential store does not answer the status's look-up of the token; the test build would wait ten minutes
// for it.
TEST_F(Lifetimes, ClosingTheLastWindowDuringAHeldStoreCallEndsAtOnce)
{
    testkit::SilentSecretService store(bus.address());
    const int before = store.calls();
    options.desktop_root
        = write_app(home.path() / "site", page_running("quorvaneDesktop.account.status().catch(() => {});"));
    ShellProcess shell(home, bus, options, QV_TEST_BUILD_EXECUTABLE);
    ASSERT_FALSE(window_with_role(shell.pid(), "main").empty());
    ASSERT_TRUE(wait_until([&] { return store.calls() > before; }));
    expect_whole_exit_while_held(shell);
}

// An outside tool's request waits for the hub page's answer, which the page never gives (the shell would wait 120 s
// for it). The tool hears at once that the shell is going.
TEST_F(Lifetimes, ClosingTheLastWindowDuringAHeldRelayEndsAtOnce)
{
    options.desktop_root = write_app(home.path() / "site", page_running(R"(
const control = window.quorvaneDesktop.control;
control.onRequest(() => { document.title = 'asked'; });
control.start().then((status) => { document.title = status.url + ' ' + status.token; });)"),
        R"({"suite": true})");
    ShellProcess shell(home, bus, options);
    const auto hub = window_with_role(shell.pid(), "main");
    ASSERT_FALSE(hub.empty()) << shell.stderr_text();
    std::string url;
    std::string token;
    ASSERT_TRUE(wait_until([&] {
        const auto title = window_title(hub);
        const auto space = title.find(' ');
        if (!title.starts_with("http://") || space == std::string::npos)
            return false;
        url = title.substr(0, space);
        token = title.substr(space + 1);
        return true;
    }));
    auto waiting = std::async(std::launch::async, [&] {
        return testkit::send_probe(testkit::Probe { .url = url,
            .headers = { "Authorization: Bearer " + token, "Content-Type: application/json" },
            .body = R"({"jsonrpc":"2.0","id":"held","method":"initialize"})",
            .timeout = 150s });
    });
    ASSERT_TRUE(wait_until([&] { return window_title(hub) == "asked"; }));
    expect_whole_exit_while_held(shell);
    // Answered with the close, long before the hub's limit.
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    const auto reply = waiting.get();
    EXPECT_TRUE(reply.error.empty()) << reply.error;
}

} // namespace
} // namespace quorvane_desktop::e2e
