/*
 * End-to-end tests that start the shell with file arguments and check which paths reach the page,
 * and when, through JSON files the recording page writes into the launch file's folder. The
 * fixture builds a docs folder holding a launch file and two text files, puts another .qvsheets
 * file one level above docs, and writes the recording page as the app. The first test checks what
 * the first start's page gets from launchFiles and what the grants file holds. LaterStart runs a
 * first shell, minimizes its window and starts the program again; the second process must exit 0
 * without a window, while its files reach the first page as batch files and the window is raised.
 */
#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// The page records what it was handed in files beside the launch file (whose folder the .qvsheets file grants).
constexpr const char* recording_page = R"(<!doctype html><title>launch</title><script>
const desktop = window.quorvaneDesktop;
const encode = (value) => new TextEncoder().encode(JSON.stringify(value));
(async () => {
  const files = await desktop.launchFiles();
  const again = await desktop.launchFiles();
  const folder = files[0].slice(0, files[0].lastIndexOf('/'));
  let batch = 0;
  desktop.onOpenFiles((paths) => desktop.writeFile(folder + '/batch-' + (++batch) + '.json', encode(paths)));
  await desktop.writeFile(folder + '/first.json', encode({ files, again }));
})();
</script>)";

// Members are built in declaration order before SetUp, so the X session, temporary home and
// session bus exist before docs is computed from home.
class Launch : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    fs::path docs = home.path() / "u";
    fs::path root;

    void SetUp() override
    {
        fs::create_directories(docs / "sub");
        for (const char* name : { "a.qvsheets", "b.txt", "c.txt" })
            std::ofstream(docs / name) << name;
        // A launch file outside docs, which the first test names through "sub/../../x.qvsheets"
        // and expects to be left out.
        std::ofstream(home.path() / "x.qvsheets") << "outside";
        root = write_app(home.path() / "site", recording_page);
    }

    // Polls until the shell's process owns exactly one window and returns its id; while the count
    // is anything else id is reset to empty, so a timeout returns "", which callers check.
    std::string start_main(ShellProcess& shell)
    {
        std::string id;
        wait_until([&] {
            auto ids = windows_of(shell.pid());
            id = ids.size() == 1 ? ids[0] : "";
            return !id.empty();
        });
        return id;
    }

    // A minimized window carries the hidden atom in its window manager state.
    bool is_hidden(const std::string& id) { return window_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }
};

TEST_F(Launch, CommandLineFilesReachThePageOnceInOrder)
{
    // Of these arguments only the launch file and ./b.txt name existing files inside docs; the
    // options, the missing file and the path climbing out to x.qvsheets must be dropped, and the
    // kept ones keep their command-line order.
    ShellProcess shell(home, bus,
        { .args = { "-v", "--flag", (docs / "a.qvsheets").string(), "./b.txt", "missing.txt", "sub/../../x.qvsheets" },
            .desktop_root = root,
            .cwd = docs });
    auto first = read_json_when(docs / "first.json");
    ASSERT_TRUE(first.is_object()) << shell.stderr_text();
    // The kept paths are the arguments joined to the working folder as written, so "./b.txt" keeps
    // its "./".
    EXPECT_EQ(first["files"], nlohmann::json({ (docs / "a.qvsheets").string(), (docs / "./b.txt").string() }));
    // A second launchFiles call must return an empty array: the launch files are handed over once.
    EXPECT_EQ(first["again"], nlohmann::json::array());
    auto grants = read_json_when(home.data_dir() / "grants.json");
    // Only docs, the folder of the .qvsheets launch file, is granted as a folder.
    EXPECT_EQ(grants["dirs"], nlohmann::json({ docs.string() }));
}

// Runs the shell with a launch file, waits until its page is ready, minimizes its window and starts the program
// again with later_args; gives the window and checks that the later start ended at once without a window.
class LaterStart : public Launch {
protected:
    std::unique_ptr<ShellProcess> shell;
    std::string id;

    // The first shell is started without a cwd and with an absolute launch path; later_cwd
    // defaults to docs so relative later arguments resolve there.
    void start_again(std::vector<std::string> later_args, const fs::path& executable = QV_EXECUTABLE,
        std::optional<fs::path> later_cwd = std::nullopt)
    {
        shell = std::make_unique<ShellProcess>(
            home, bus, LaunchOptions { .args = { (docs / "a.qvsheets").string() }, .desktop_root = root });
        id = start_main(*shell);
        ASSERT_FALSE(id.empty()) << shell->stderr_text();
        ASSERT_TRUE(read_json_when(docs / "first.json").is_object());

        // Minimizing first lets the tests see that the later start brought the window back.
        run("xdotool windowminimize " + id);
        ASSERT_TRUE(wait_until([&] { return is_hidden(id); }, 5s));
        // executable lets a test run the later start through another program, as the gone-folder
        // test does with /bin/sh.
        ShellProcess later(home, bus,
            { .args = std::move(later_args), .desktop_root = root, .cwd = later_cwd.value_or(docs) }, executable);
        EXPECT_EQ(later.wait_exit(10s), 0);
        EXPECT_TRUE(windows_of(later.pid()).empty());
    }
};

TEST_F(LaterStart, PushesItsFilesAndRaisesTheMainWindow)
{
    start_again({ "c.txt" });
    EXPECT_EQ(read_json_when(docs / "batch-1.json"), nlohmann::json({ (docs / "c.txt").string() }));
    EXPECT_TRUE(wait_until([&] { return !is_hidden(id); }, 5s)) << window_state(id);
    EXPECT_TRUE(wait_until([&] { return run("xdotool getactivewindow") == id; }, 5s));
}

TEST_F(LaterStart, FromAWorkingFolderThatIsGoneDropsItsRelativeArguments)
{
    const fs::path gone = home.path() / "gone";
    fs::create_directories(gone);
    // Read against "/", this names a real file.
    const std::string relative = (docs / "c.txt").string().substr(1);
    // /bin/sh removes its own working folder and then execs the shell with the remaining
    // arguments, so the program starts in a folder that no longer exists; relative must be
    // dropped, and only the absolute b.txt handed over.
    start_again({ "-c", "rmdir '" + gone.string() + "' && exec \"$0\" \"$@\"", QV_EXECUTABLE, relative,
                    (docs / "b.txt").string() },
        "/bin/sh", gone);
    EXPECT_EQ(read_json_when(docs / "batch-1.json"), nlohmann::json({ (docs / "b.txt").string() }));
    // The file grant is for b.txt itself.
    EXPECT_EQ(read_json_when(home.data_dir() / "grants.json")["files"][0], (docs / "b.txt").string());
}

TEST_F(LaterStart, WithoutFilesOnlyRaisesTheMainWindow)
{
    start_again({ "--flag" });
    EXPECT_TRUE(wait_until([&] { return !is_hidden(id); }, 5s)) << window_state(id);
    // With no file arguments nothing is pushed, so no batch file appears; the raise is awaited
    // first so the check is not made before the shell acted.
    EXPECT_FALSE(fs::exists(docs / "batch-1.json"));
}

} // namespace
} // namespace quorvane_desktop::e2e
