#include "e2e/support/shell_process.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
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
    fs::path temp = home.path() / "tmp";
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

    // The shell of the tree at prefix; a test build that trusts the server's certificate, keeps its downloads in
    // the home's own temporary folder, and is cut off at stop_at when one is given.
    void launch(const std::string& stop_at = "")
    {
        fs::create_directories(temp);
        std::vector<std::pair<std::string, std::string>> env
            = { { "QV_TEST_UPDATE_CA", (keys / "tls.pem").string() }, { "TMPDIR", temp.string() } };
        if (!stop_at.empty())
            env.emplace_back("QV_TEST_UPDATE_STOP_AT", stop_at);
        shell = std::make_unique<ShellProcess>(home, bus,
            LaunchOptions { .args = { (rec / "start.qvsheets").string() }, .env = env }, prefix / "bin" / "velbrook");
    }

    bool no_download_folder() const
    {
        for (const auto& entry : fs::directory_iterator(temp)) {
            if (entry.path().filename().string().starts_with("velbrook-update-"))
                return false;
        }
        return true;
    }

    void start(const std::vector<std::string>& plan, const std::string& stop_at = "")
    {
        std::ofstream(rec / "plan-1.0.0.json") << nlohmann::json(plan).dump();
        launch(stop_at);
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

// A kill of the real executable at each step of an update (while it downloads, with the new tree staged, right after
// the swap, as it restarts, in the new tree's first start; the installation itself runs no helper process): the next
// start runs one whole tree, old or new, its page answers as usual, and nothing of the update is left behind.
struct CutCase {
    const char* step;
    const char* next_version;
};

class UpdateCut : public Updates, public testing::WithParamInterface<CutCase> { };

TEST_P(UpdateCut, TheNextStartRunsAWholeTreeAndLeavesNothingBehind)
{
    offer_update("1.1.0");
    start({ "check" }, GetParam().step);
    press(dialog("Update available"), "Return");
    EXPECT_EQ(shell->wait_exit(60s), 128 + SIGKILL) << shell->stderr_text();

    for (const auto& entry : fs::directory_iterator(rec)) {
        if (entry.path().filename() != "start.qvsheets")
            fs::remove(entry.path());
    }
    const std::string version = GetParam().next_version;
    std::ofstream(rec / ("plan-" + version + ".json")) << R"(["status"])";
    launch();
    EXPECT_TRUE(read_json_when(rec / ("info-" + version + ".json")).is_object()) << shell->stderr_text();
    EXPECT_EQ(step(version, 1), nlohmann::json({ { "ok", { { "available", true }, { "auto", false } } } }));
    // One whole tree: the files of the version that runs, and no other version's page beside them.
    const auto settings = nlohmann::json::parse(testkit_read(prefix / "lib" / "Velbrook" / "shell.json"));
    EXPECT_EQ(settings["version"], version);
    EXPECT_FALSE(fs::exists(rec / (std::string(version == "1.0.0" ? "info-1.1.0" : "info-1.0.0") + ".json")));
    EXPECT_TRUE(eventually([&] { return !fs::exists(prefix / ".update-trial"); }, 20s));
    EXPECT_TRUE(eventually([&] { return !fs::exists(prefix.parent_path() / ".velbrook.swap"); }, 20s));
    EXPECT_TRUE(eventually([&] { return no_download_folder(); }, 20s)) << "a download's folder was left";
}

INSTANTIATE_TEST_SUITE_P(Updates, UpdateCut,
    testing::Values(CutCase { "downloading", "1.0.0" }, CutCase { "extracted", "1.0.0" },
        CutCase { "exchanged", "1.1.0" }, CutCase { "restarting", "1.1.0" }, CutCase { "trial", "1.0.0" }),
    [](const auto& info) { return std::string(info.param.step); });

// The install prefix on a small file system of its own, in a mount namespace of this test's process that the shell
// inherits: it holds the installed tree and a little more, far less than a second tree needs.
class UpdatesOnAFullDisk : public Updates {
protected:
    void SetUp() override
    {
        const fs::path small = prefix.parent_path();
        fs::create_directories(small);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("qv-small", small.c_str(), "tmpfs", 0, "mode=0755") != 0)
            GTEST_SKIP() << "no mount namespace for a small file system here";
        Updates::SetUp();
        struct statvfs info { };
        ASSERT_EQ(::statvfs(small.c_str(), &info), 0);
        const auto used = std::uint64_t(info.f_blocks - info.f_bfree) * info.f_frsize;
        // A quarter of the tree's own size to spare: enough to start, far from enough for a second tree.
        const std::string size = "size=" + std::to_string((used + used / 4) / 1024) + "k";
        ASSERT_EQ(::mount("qv-small", small.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << size;
    }
};

TEST_F(UpdatesOnAFullDisk, InstallsNothingAndSaysTheDiskIsFull)
{
    offer_update("1.1.0");
    start({ "check", "status" });
    press(dialog("Update available"), "Return");
    const auto failed = step("1.0.0", 1);
    EXPECT_EQ(failed["code"], "install") << failed;
    const std::string message = failed.value("message", "");
    EXPECT_TRUE(message.starts_with("install: ")) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_TRUE(step("1.0.0", 2).contains("ok"));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(nlohmann::json::parse(testkit_read(prefix / "lib" / "Velbrook" / "shell.json"))["version"], "1.0.0");
    EXPECT_FALSE(fs::exists(prefix.parent_path() / ".velbrook.swap"));
    EXPECT_FALSE(fs::exists(prefix / ".update-trial"));
}

// The long run of tools/update-faults, skipped unless QV_UPDATE_FAULT_ROUNDS names a number of rounds: each round
// kills the shell at a random moment between "Install now" and the new tree's page (downloading, staging, the swap,
// the restart, the new tree's first start), starts it again, and tallies what the next start ran.
TEST_F(Updates, KillsAtRandomMomentsAlwaysLeaveAWholeTree)
{
    const char* rounds_text = std::getenv("QV_UPDATE_FAULT_ROUNDS");
    if (!rounds_text)
        GTEST_SKIP() << "a long run: tools/update-faults";
    const int rounds = std::atoi(rounds_text);
    offer_update("1.1.0");
    std::mt19937 random(std::random_device {}());
    // How long a whole installation takes here, from the answer to the new tree's page, bounds the kill times.
    std::chrono::milliseconds whole { 0 };
    std::map<std::string, int> tally;
    for (int round = 0; round <= rounds; ++round) {
        fs::remove_all(prefix);
        fs::remove_all(prefix.parent_path() / ".velbrook.swap");
        install_tree(prefix, "1.0.0");
        for (const auto& entry : fs::directory_iterator(rec)) {
            if (entry.path().filename() != "start.qvsheets")
                fs::remove(entry.path());
        }
        std::ofstream(rec / "plan-1.1.0.json") << "[]";
        start({ "check" });
        press(dialog("Update available"), "Return");
        const auto answered = std::chrono::steady_clock::now();
        if (round == 0) {
            ASSERT_TRUE(read_json_when(rec / "info-1.1.0.json").is_object()) << shell->stderr_text();
            whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
            shell->kill();
            continue;
        }
        const auto at = std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(whole.count()))(random));
        std::this_thread::sleep_until(answered + at);
        ::kill(shell->pid(), SIGKILL);
        shell->wait_exit(20s);
        for (const auto& entry : fs::directory_iterator(rec)) {
            if (entry.path().filename() != "start.qvsheets")
                fs::remove(entry.path());
        }
        for (const char* version : { "1.0.0", "1.1.0" })
            std::ofstream(rec / ("plan-" + std::string(version) + ".json")) << "[]";
        launch();
        std::string ran;
        eventually(
            [&] {
                for (const char* version : { "1.0.0", "1.1.0" }) {
                    if (fs::exists(rec / ("info-" + std::string(version) + ".json")))
                        ran = version;
                }
                return !ran.empty();
            },
            60s);
        const auto settings = nlohmann::json::parse(testkit_read(prefix / "lib" / "Velbrook" / "shell.json"));
        const bool whole_tree = !ran.empty() && settings["version"] == ran;
        EXPECT_TRUE(whole_tree) << "round " << round << " killed at " << at.count() << " ms: ran '" << ran
                                << "', tree of " << settings["version"];
        std::string left;
        if (!eventually([&] { return !fs::exists(prefix.parent_path() / ".velbrook.swap"); }, 20s))
            left += " the tree beside";
        if (!eventually([&] { return !fs::exists(prefix / ".update-trial"); }, 20s))
            left += " the trial marker";
        if (!eventually([&] { return no_download_folder(); }, 20s))
            left += " a download folder";
        const bool clean = left.empty();
        EXPECT_TRUE(clean) << "round " << round << " killed at " << at.count() << " ms left" << left;
        ++tally[(ran.empty() ? std::string("nothing") : ran) + (whole_tree ? " whole" : " MIXED")
            + (clean ? ", clean" : ", leftovers")];
        shell->kill();
    }
    std::cout << "whole installation: " << whole.count() << " ms; " << rounds << " kills in [0, that]\n";
    for (const auto& [outcome, count] : tally)
        std::cout << "  next start ran " << outcome << ": " << count << "\n";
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
