#include "e2e/support/shell_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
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
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("holding proxy: no socket");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready { m_fd, POLLIN, 0 };
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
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
        ::close(m_fd);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int connections() const { return m_connections; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_connections = 0;
    std::vector<int> m_clients;
    std::thread m_thread;
};

class Lifetimes : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    HoldingProxy proxy;
};

// The person closes the last window while a sign-in waits for a website that holds its answer. The shell ends at
// once (the held request is cut short) with status 0, leaves its state file whole, and a start right after it
// opens a window of its own rather than handing its command line to the dying process.
TEST_F(Lifetimes, ClosingTheLastWindowDuringAHeldSignInEndsAtOnce)
{
    LaunchOptions options;
    options.env = { { "HTTPS_PROXY", proxy.address() }, { "NO_PROXY", "" }, { "no_proxy", "" } };
    // How long a close takes on this machine with nothing in flight: a busy machine takes seconds for it alone.
    options.desktop_root = write_app(home.path() / "quiet", "<!doctype html><title>quiet</title>");
    std::chrono::steady_clock::duration quiet_close {};
    {
        ShellProcess quiet(home, bus, options);
        ASSERT_FALSE(window_with_role(quiet.pid(), "main").empty());
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(quiet.close_and_wait(30s));
        quiet_close = std::chrono::steady_clock::now() - before;
    }

    options.desktop_root = write_app(home.path() / "site",
        "<!doctype html><title>held</title><script>quorvaneDesktop.account.signIn().catch(() => {});</script>");
    ShellProcess shell(home, bus, options);
    ASSERT_FALSE(window_with_role(shell.pid(), "main").empty());
    ASSERT_TRUE(eventually([&] { return proxy.connections() >= 1; }));

    const auto before = std::chrono::steady_clock::now();
    const auto status = shell.close_and_wait(10s);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(status) << shell.stderr_text();
    EXPECT_EQ(*status, 0) << shell.stderr_text();
    // The held request adds at most a moment to the close; it is never waited out.
    EXPECT_LT(took, quiet_close + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                      << " ms, quiet close "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(quiet_close).count()
                                      << " ms";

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

} // namespace
} // namespace quorvane_desktop::e2e
