#include "e2e/support/shell_process.h"
#include "support/http_probe.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::Probe;
using testkit::send_probe;

constexpr int first_port = 47615;

std::string endpoint_url(int port, const std::string& path = "/mcp")
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The port among the endpoint's twenty whose server takes token: a batch is refused there after the token test,
// without reaching the page, while every other endpoint on this machine refuses the token itself.
std::optional<int> port_taking(const std::string& token)
{
    for (int port = first_port; port < first_port + 20; ++port) {
        auto reply = send_probe(Probe { .url = endpoint_url(port, "/control"),
            .headers = { "Authorization: Bearer " + token, "Content-Type: application/json" },
            .body = "[]",
            .timeout = 2s });
        if (reply.status == 400)
            return port;
    }
    return std::nullopt;
}

class Control : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    std::unique_ptr<ShellProcess> shell;

    void start(const fs::path& root)
    {
        shell = std::make_unique<ShellProcess>(home, bus, LaunchOptions { .desktop_root = root });
    }
};

// A person starts the endpoint in the bundled suite's hub and copies the token; an MCP client on the machine then
// uses it as any outside tool would.
TEST_F(Control, AnMcpClientTalksToTheBundledHub)
{
    start(fs::path(QV_SOURCE_DIR) / "examples/suite/app");
    auto hub = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(hub.empty()) << shell->stderr_text();
    ASSERT_TRUE(eventually([&] { return window_title(hub) == "Vantry"; }));
    auto g = window_geometry(hub);

    // A click on the hub's name, then Tab to the endpoint's switch and on to the token's copy, as a person would.
    // Until the page has attached its handlers nothing happens, so the steps are tried again until the copied token
    // opens one of the endpoint's ports; each try flips the switch, so a try that turned it off is followed by one
    // that turns it on again.
    std::string token;
    std::optional<int> port;
    ASSERT_TRUE(eventually(
        [&] {
            run("xdotool mousemove " + std::to_string(g.x + 40) + " " + std::to_string(g.y + 18) + " click 1");
            run("xdotool key Tab space Tab space");
            eventually(
                [&] {
                    token = run("xclip -o -selection clipboard");
                    return token.size() == 43;
                },
                2s);
            port = token.size() == 43 ? port_taking(token) : std::nullopt;
            return port.has_value();
        },
        60s))
        << shell->stderr_text();

    auto client_dir = fs::path(QV_MCP_CLIENT_DIR);
    ASSERT_TRUE(fs::exists(client_dir / "node_modules")) << "the MCP client is installed by tools/test";
    int status = -1;
    auto out = run(
        "QV_CONTROL_TOKEN='" + token + "' node " + (client_dir / "client.mjs").string() + " " + endpoint_url(*port),
        &status);
    ASSERT_EQ(status, 0) << out;
    auto seen = nlohmann::json::parse(out);
    ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
    EXPECT_EQ(seen["server"]["name"], "vantry-hub");
    EXPECT_EQ(seen["session"].get<std::string>().size(), 32u);
    EXPECT_EQ(seen["tools"], nlohmann::json::array({ "list_apps" }));
    // The tool read the hub's own apps and windows.
    auto called = nlohmann::json::parse(seen["call"].get<std::string>());
    EXPECT_EQ(called["apps"], nlohmann::json::array({ "notes" }));
    EXPECT_EQ(called["windows"][0]["id"], "main");
    EXPECT_EQ(seen["ping"], nlohmann::json::object());
    EXPECT_EQ(seen["ended"], true);
    EXPECT_EQ(seen["after"], 404);
    EXPECT_TRUE(shell->running());
}

// A hub page that takes every message and never answers: the client hears "Internal error" once the relay limit of
// the executable ran out, and the endpoint meanwhile answers at once what it can answer without the page. The test
// build gives up after a few seconds where the shipped one waits two minutes; the limit itself is tried at its edge
// on a test's clock in the unit tests, so this case proves only the executable's wiring.
TEST_F(Control, APageThatNeverAnswersGivesInternalErrorOnceTheLimitRunsOut)
{
    auto root = write_app(home.path() / "site", R"(<!doctype html><title>hub</title><script>
const control = window.quorvaneDesktop.control;
control.onRequest(() => {});
control.start().then((status) => { document.title = 'token ' + status.token; });
</script>)",
        R"({"suite": true})");
    // The test build beside the page extensions, as a development build finds them.
    const auto bin = home.path() / "test-build";
    fs::create_directories(bin);
    fs::copy_file(QV_TEST_BUILD_EXECUTABLE, bin / "velbrook");
    fs::create_directory_symlink(fs::path(QV_EXECUTABLE).parent_path() / "web-extensions", bin / "web-extensions");
    shell = std::make_unique<ShellProcess>(home, bus, LaunchOptions { .desktop_root = root }, bin / "velbrook");
    auto hub = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(hub.empty()) << shell->stderr_text();
    std::string token;
    ASSERT_TRUE(eventually([&] {
        auto title = window_title(hub);
        token = title.starts_with("token ") ? title.substr(6) : "";
        return token.size() == 43;
    }));
    auto port = port_taking(token);
    ASSERT_TRUE(port);

    auto waiting = std::async(std::launch::async, [&] {
        return send_probe(Probe { .url = endpoint_url(*port),
            .headers = { "Authorization: Bearer " + token, "Content-Type: application/json" },
            .body = R"({"jsonrpc":"2.0","id":"slow","method":"initialize"})",
            .timeout = 150s });
    });
    EXPECT_EQ(port_taking(token), port);

    auto reply = waiting.get();
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, R"({"error":{"code":-32603,"message":"Internal error"},"id":"slow","jsonrpc":"2.0"})");
    EXPECT_TRUE(shell->running());
}

// Started with a desktop session's soft limit of 1,024 descriptors, the shell takes the hard limit for itself, so that
// the endpoint's clients and the page's files do not run it out.
TEST_F(Control, TheShellRaisesItsDescriptorLimitToTheHardOne)
{
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = own;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    start(fs::path(QV_SOURCE_DIR) / "examples/suite/app");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_FALSE(window_with_role(shell->pid(), "main").empty()) << shell->stderr_text();

    std::ifstream limits("/proc/" + std::to_string(shell->pid()) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            fields >> soft >> hard;
        }
    }
    EXPECT_EQ(soft, std::to_string(own.rlim_max));
    EXPECT_EQ(hard, std::to_string(own.rlim_max));
}

} // namespace
} // namespace quorvane_desktop::e2e
