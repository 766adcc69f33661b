#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The page records its shell information, then runs the plan that the test left for its version beside the launch
// file: each step's outcome (a value, or an error's code and message) lands in "<version>-<n>.json".
constexpr const char* update_page = R"(<!doctype html><title>updates</title><script>
const d = window.quorvaneDesktop;
const enc = (value) => new TextEncoder().encode(JSON.stringify(value));
const outcome = (call) => call().then((ok) => ({ ok }), (e) => ({ code: e.code, message: e.message }));
(async () => {
  const files = await d.launchFiles();
  const rec = files[0].slice(0, files[0].lastIndexOf('/'));
  const info = await d.info();
  d.onOpenFiles((paths) => d.writeFile(rec + '/opened.json', enc(paths)));
  await d.writeFile(rec + '/info-' + info.version + '.json', enc(info));
  const wait = async (name) => {
    for (;;) {
      try { return JSON.parse(new TextDecoder().decode(await d.readFile(rec + '/' + name))); }
      catch (e) { await new Promise((done) => setTimeout(done, 100)); }
    }
  };
  const plan = await wait('plan-' + info.version + '.json');
  let n = 0;
  for (const step of plan) {
    const name = rec + '/' + info.version + '-' + (++n) + '.json';
    if (step === 'status') await d.writeFile(name, enc(await outcome(() => d.updates.status())));
    if (step === 'check') await d.writeFile(name, enc(await outcome(() => d.updates.check())));
    if (step === 'two checks') {
      const first = outcome(() => d.updates.check());
      await new Promise((done) => setTimeout(done, 300));
      const second = await outcome(() => d.updates.check());
      await d.writeFile(name, enc([await first, second]));
    }
  }
})();
</script>)";

// An installed tree of the test build in a temporary prefix, a loopback HTTPS server with a throw-away certificate
// that only the test build trusts, and a minisign key that signs the updates.
class Updates : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    fs::path prefix = home.path() / "opt" / "velbrook";
    fs::path served = home.path() / "served";
    fs::path keys = home.path() / "keys";
    fs::path rec = home.path() / "rec";
    int server_pid = -1;
    int port = 0;
    std::unique_ptr<ShellProcess> shell;

    void SetUp() override
    {
        for (const auto& folder : { served, keys, rec })
            fs::create_directories(folder);
        std::ofstream(rec / "start.qvsheets") << "start";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout "
            + quoted(keys / "tls.key") + " -out " + quoted(keys / "tls.pem") + " 2>/dev/null");
        for (const char* name : { "release", "stranger" })
            run("minisign -G -W -p " + quoted(keys / (std::string(name) + ".pub")) + " -s "
                + quoted(keys / (std::string(name) + ".sec")) + " >/dev/null");
        start_server();
        install_tree(prefix, "1.0.0");
    }

    void TearDown() override
    {
        if (shell && shell->running())
            shell->kill();
        if (server_pid > 0) {
            ::kill(server_pid, SIGTERM);
            ::waitpid(server_pid, nullptr, 0);
        }
    }

    void start_server()
    {
        const fs::path script = keys / "serve.py";
        std::ofstream(script) << R"(import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
open(sys.argv[4], 'w').write(str(server.server_address[1]))
server.serve_forever()
)";
        const fs::path port_file = keys / "port";
        server_pid = ::fork();
        if (server_pid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), served.c_str(), (keys / "tls.pem").c_str(),
                (keys / "tls.key").c_str(), port_file.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }, 10s));
        std::ifstream(port_file) >> port;
    }

    std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + name; }

    // cmake's own layout of the build, with the test build's executable in place of the shipped one.
    void install_tree(const fs::path& at, const std::string& app_version)
    {
        run("cmake --install " + quoted(QV_BUILD_DIR) + " --prefix " + quoted(at) + " >/dev/null");
        fs::copy_file(QV_TEST_BUILD_EXECUTABLE, at / "bin" / "velbrook", fs::copy_options::overwrite_existing);
        const fs::path resources = at / "lib" / "Velbrook";
        std::ofstream(resources / "app" / "index.html") << update_page;
        nlohmann::json settings = { { "name", "Velbrook" }, { "version", app_version },
            { "updates", { { "endpoint", url("feed.json") }, { "pubkey", testkit_read(keys / "release.pub") } } } };
        std::ofstream(resources / "shell.json") << settings.dump();
    }

    static std::string testkit_read(const fs::path& file)
    {
        std::ifstream in(file);
        return { std::istreambuf_iterator<char>(in), {} };
    }

    // A signed update to app_version (shell 0.5.0 unless told) in the served folder, offered by its feed.
    void offer_update(
        const std::string& app_version, const std::string& key = "release", const std::string& shell_version = "0.5.0")
    {
        const fs::path tree = home.path() / ("tree-" + app_version);
        install_tree(tree, app_version);
        run(std::string(QV_SOURCE_DIR) + "/tools/make-update --tree " + quoted(tree) + " --key "
            + quoted(keys / (key + ".sec")) + " --version " + shell_version + " --url "
            + url("velbrook-" + shell_version + ".tar.gz") + " --out " + quoted(served) + " >/dev/null");
    }

    void offer_current() { std::ofstream(served / "feed.json") << R"({"version":"0.4.0"})"; }

    void start(const std::vector<std::string>& plan)
    {
        std::ofstream(rec / "plan-1.0.0.json") << nlohmann::json(plan).dump();
        shell = std::make_unique<ShellProcess>(home, bus,
            LaunchOptions { .args = { (rec / "start.qvsheets").string() },
                .env = { { "QV_TEST_UPDATE_CA", (keys / "tls.pem").string() } } },
            prefix / "bin" / "velbrook");
        ASSERT_TRUE(read_json_when(rec / "info-1.0.0.json").is_object()) << shell->stderr_text();
    }

    nlohmann::json step(const std::string& version, int n)
    {
        return read_json_when(rec / (version + "-" + std::to_string(n) + ".json"));
    }

    // The mapped window of the shell titled title, once it shows; other than one the test is done with.
    std::string dialog(const std::string& title, const std::string& other_than = "")
    {
        std::string id;
        wait_until(
            [&] {
                for (const auto& window : windows_of(shell->pid())) {
                    if (window != other_than && window_title(window) == title)
                        id = window;
                }
                return !id.empty();
            },
            30s);
        return id;
    }

    // The key goes in once the dialog holds the keyboard focus and has drawn: the window manager tells a window
    // active before its client has taken the focus, and a key sent in between goes to the window before it.
    void press(const std::string& id, const std::string& key)
    {
        run("xdotool windowactivate --sync " + id + " 2>/dev/null");
        EXPECT_TRUE(wait_until([&] { return focused_window() == id; })) << id;
        wait_until_still(id);
        run("xdotool key --clearmodifiers " + key);
    }
};

TEST_F(Updates, CurrentTellsThePersonAndAnswersAtOnce)
{
    offer_current();
    start({ "status", "check" });
    EXPECT_EQ(step("1.0.0", 1), nlohmann::json({ { "ok", { { "available", true }, { "auto", false } } } }));
    EXPECT_EQ(step("1.0.0", 2), nlohmann::json({ { "ok", "current" } }));
    // The answer came while the dialog is still up.
    EXPECT_FALSE(dialog("No update").empty());
}

// A feed may offer an older build, signed by the right key: nothing is asked, fetched or installed.
TEST_F(Updates, AnOlderVersionOnTheFeedIsNeverOffered)
{
    offer_update("0.9.0", "release", "0.3.0");
    ASSERT_TRUE(fs::exists(served / "velbrook-0.3.0.tar.gz"));
    start({ "check", "status" });
    EXPECT_EQ(step("1.0.0", 1), nlohmann::json({ { "ok", "current" } }));
    EXPECT_FALSE(dialog("No update").empty());
    EXPECT_EQ(step("1.0.0", 2), nlohmann::json({ { "ok", { { "available", true }, { "auto", false } } } }));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(testkit_read(prefix / "lib" / "Velbrook" / "shell.json").find("0.9.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix.parent_path() / ".velbrook.swap"));
}

TEST_F(Updates, ClosingTheQuestionDeclinesAndASecondCheckIsBusy)
{
    offer_update("1.1.0");
    start({ "two checks", "check" });
    const auto question = dialog("Update available");
    ASSERT_FALSE(question.empty()) << shell->stderr_text();
    press(question, "Escape");
    EXPECT_EQ(step("1.0.0", 1), nlohmann::json::parse(R"([{"ok":"declined"},{"ok":"busy"}])"));
    // The next check runs at once and asks again.
    press(dialog("Update available", question), "Escape");
    EXPECT_EQ(step("1.0.0", 2), nlohmann::json({ { "ok", "declined" } }));
}

TEST_F(Updates, ASignatureByAnotherKeyInstallsNothing)
{
    offer_update("1.1.0", "stranger");
    start({ "check", "status" });
    press(dialog("Update available"), "Return");
    const auto failed = step("1.0.0", 1);
    EXPECT_EQ(failed["code"], "install") << failed;
    EXPECT_EQ(failed["message"], "install: the package was signed with another key") << failed;
    EXPECT_TRUE(step("1.0.0", 2).contains("ok"));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(testkit_read(prefix / "lib" / "Velbrook" / "shell.json").find("1.1.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix.parent_path() / ".velbrook.swap"));
}

// The feed names a newer version for an older package and its signature: the signed comment tells them apart.
TEST_F(Updates, AnOlderPackageOfferedAsANewerVersionInstallsNothing)
{
    offer_update("0.9.0", "release", "0.3.0");
    auto feed = nlohmann::json::parse(testkit_read(served / "feed.json"));
    feed["version"] = "0.5.0";
    std::ofstream(served / "feed.json") << feed.dump();
    start({ "check", "status" });
    press(dialog("Update available"), "Return");
    const auto failed = step("1.0.0", 1);
    EXPECT_EQ(failed["code"], "install") << failed;
    EXPECT_EQ(failed["message"], "install: the package was signed for another version than the 0.5.0 offered")
        << failed;
    EXPECT_TRUE(step("1.0.0", 2).contains("ok"));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(testkit_read(prefix / "lib" / "Velbrook" / "shell.json").find("0.9.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix.parent_path() / ".velbrook.swap"));
}

TEST_F(Updates, InstallNowRestartsIntoTheNewTree)
{
    offer_update("1.1.0");
    std::ofstream(rec / "plan-1.1.0.json") << R"(["status"])";
    start({ "check" });
    press(dialog("Update available"), "Return");
    // The same process, now the new tree: its page reports the new version.
    const auto info = read_json_when(rec / "info-1.1.0.json");
    ASSERT_TRUE(info.is_object()) << shell->stderr_text();
    EXPECT_TRUE(shell->running());
    EXPECT_FALSE(fs::exists(rec / "1.0.0-1.json")) << "the check that installed never answers";
    // Once up, the new tree stays for good and the old one goes.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(prefix / ".update-trial"); }, 20s));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(prefix.parent_path() / ".velbrook.swap"); }, 20s));
    EXPECT_EQ(step("1.1.0", 1), nlohmann::json({ { "ok", { { "available", true }, { "auto", false } } } }));
}

// The installed desktop entry and file type open a drawing from a file manager, and a second opening hands the file
// to the running shell.
TEST_F(Updates, TheInstalledDesktopEntryOpensDrawings)
{
    offer_current();
    std::ofstream(rec / "plan-1.0.0.json") << "[]";
    const fs::path second = rec / "second.qvsheets";
    std::ofstream(second) << "second";
    // Only the test's own folders: a default application chosen in the surrounding session must not answer.
    const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + quoted(home.path())
        + " XDG_DATA_HOME=" + quoted(home.path() / "data") + " XDG_CONFIG_HOME=" + quoted(home.path() / "config")
        + " XDG_CONFIG_DIRS=" + quoted(home.path() / "config") + " XDG_CACHE_HOME=" + quoted(home.path() / "cache")
        + " XDG_DATA_DIRS=" + quoted(prefix / "share") + ":/usr/share DBUS_SESSION_BUS_ADDRESS='" + bus.address()
        + "' DISPLAY=" + x.display() + " QV_TEST_UPDATE_CA=" + quoted(keys / "tls.pem") + " ";
    EXPECT_EQ(
        run(env + "gio mime application/x-qvsheets 2>&1").find("com.quorvane.velbrook.desktop") != std::string::npos,
        true);
    int status = -1;
    // The shell that gio starts must not hold the pipe that run() reads to its end.
    run(env + "gio open " + quoted(rec / "start.qvsheets") + " </dev/null >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(read_json_when(rec / "info-1.0.0.json", nullptr).is_object());
    run(env + "gio open " + quoted(second) + " </dev/null >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_json_when(rec / "opened.json"), nlohmann::json({ second.string() }));
    // One shell runs, the one the first opening started; it is ended by its id.
    // The bracket keeps the pattern from matching the command line that runs it.
    const std::string pids = run("pgrep -f '" + (prefix / "bin").string() + "/[v]elbrook'");
    EXPECT_EQ(pids.find('\n'), std::string::npos) << pids;
    for (const int pid : { std::atoi(pids.c_str()) }) {
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
}

} // namespace
} // namespace quorvane_desktop::e2e
