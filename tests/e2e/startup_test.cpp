/*
 * End-to-end tests of how the shell starts: which app it serves, what title and size its window
 * gets, and that a second start leaves the first one alone. Each test runs the shell inside a
 * fresh X session, temporary home and session bus, and reads the outcome from the window manager
 * and from screen pixels. The fixture's helpers wait for the single window of a process, sample
 * the pixel at a window's centre or near its top, and save a screenshot only when
 * QV_SCREENSHOT_DIR is set.
 */
#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// Without a title of its own, so that the window keeps the title the shell gave it.
constexpr const char* green_page = "<!doctype html><html><head></head><body style='background:#00ff00'></body></html>";

// These members are built before each test and torn down after it, so every test gets its own
// display, home and bus.
class Startup : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;

    // Writes the test app under home/site with the given page, passing shell_json on to write_app.
    fs::path app_with(const std::optional<std::string>& shell_json, const char* page = green_page)
    {
        return write_app(home.path() / "site", page, shell_json);
    }

    // Unlike Launch::start_main, an id once found is kept even if the window count changes later;
    // it returns "" only if the process never had exactly one window before wait_until gave up.
    static std::string only_window(ShellProcess& shell)
    {
        std::string id;
        wait_until([&] {
            auto ids = windows_of(shell.pid());
            if (ids.size() == 1)
                id = ids[0];
            return !id.empty();
        });
        return id;
    }

    // Polls until the pixel at the window's centre is the green page's background, which shows the
    // page has painted; on a timeout it records a failure with the geometry and the colour seen
    // and keeps a screenshot.
    bool shows_green(const std::string& id)
    {
        bool green = wait_until([&] {
            auto g = window_geometry(id);
            return screen_pixel(g.x + g.width / 2, g.y + g.height / 2) == "#00FF00";
        });
        if (!green) {
            auto g = window_geometry(id);
            ADD_FAILURE() << "window " << id << " at " << g.x << "," << g.y << " " << g.width << "x" << g.height
                          << " shows " << screen_pixel(g.x + g.width / 2, g.y + g.height / 2);
            keep_screenshot("not-green");
        }
        return green;
    }

    // Whether the example's header bar shows in its brand colour. The window is looked up at each look: a first run
    // opens maximized, and the window manager may move it after it first shows.
    static std::string header_pixel(const std::string& id)
    {
        // Samples at mid width, ten pixels below the window's top, where the header bar is
        // expected.
        const auto g = window_geometry(id);
        return screen_pixel(g.x + g.width / 2, g.y + 10);
    }
    static bool header_drawn(const std::string& id)
    {
        // As long as a window may take to show: the page's first paint needs a web process started on a busy
        // machine.
        return wait_until([&] { return header_pixel(id) == "#5C3CC8"; }, 40s);
    }

    void keep_screenshot(const std::string& name)
    {
        // Without the environment variable no screenshot is taken.
        if (const char* dir = std::getenv("QV_SCREENSHOT_DIR"))
            screenshot(fs::path(dir) / (name + ".png"));
    }
};

TEST_F(Startup, ShowsTheExampleApp)
{
    // Serves the example app from the source tree; its title and header colour are what the test
    // checks.
    ShellProcess shell(home, bus, { .desktop_root = fs::path(QV_SOURCE_DIR) / "examples/velbrook/app" });
    auto id = only_window(shell);
    ASSERT_FALSE(id.empty()) << shell.stderr_text();
    EXPECT_EQ(window_title(id), "Velbrook");
    // The example's header bar is drawn in its brand colour once the page has loaded from the scheme.
    EXPECT_TRUE(header_drawn(id)) << header_pixel(id);
    keep_screenshot("example");
}

TEST_F(Startup, SecondStartExitsZeroWithoutAWindow)
{
    auto root = app_with(std::nullopt);
    ShellProcess first(home, bus, { .desktop_root = root });
    ASSERT_FALSE(only_window(first).empty()) << first.stderr_text();

    // Same home and bus as the first start, so the program is already running when this one
    // starts.
    ShellProcess second(home, bus, { .desktop_root = root });
    // The second start must end with 0 and no window, and the first must keep running with exactly
    // one window.
    EXPECT_EQ(second.wait_exit(10s), 0);
    EXPECT_TRUE(windows_of(second.pid()).empty());
    EXPECT_TRUE(first.running());
    EXPECT_EQ(windows_of(first.pid()).size(), 1u);
}

TEST_F(Startup, FirstRunOpensMaximizedAndASavedRecordDoesNot)
{
    auto root = app_with(std::nullopt);
    {
        ShellProcess shell(home, bus, { .desktop_root = root });
        auto id = only_window(shell);
        ASSERT_FALSE(id.empty()) << shell.stderr_text();
        // Both the vertical and the horizontal maximized atoms must be present.
        EXPECT_TRUE(wait_until([&] {
            auto state = window_state(id);
            return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos
                && state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
        })) << window_state(id);
        // The shell is closed inside the block so it writes the state file before it is read
        // below.
        EXPECT_EQ(shell.close_and_wait(), 0);
    }
    // The shell kept the state of "main" at exit.
    std::ifstream saved(home.config_dir() / ".window-state.json");
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("\"main\""), std::string::npos);

    // Replaces the saved record with an unmaximized 1000x700 window so the next start must follow
    // it.
    std::ofstream(home.config_dir() / ".window-state.json")
        << R"({"main":{"width":1000,"height":700,"x":40,"y":50,"prev_x":40,"prev_y":50,"maximized":false,)"
           R"("visible":true,"decorated":true,"fullscreen":false}})";
    ShellProcess shell(home, bus, { .desktop_root = root });
    auto id = only_window(shell);
    ASSERT_FALSE(id.empty());
    // Waiting for the green paint first makes sure the window has shown before its state and
    // geometry are read.
    ASSERT_TRUE(shows_green(id));
    EXPECT_EQ(window_state(id).find("MAXIMIZED"), std::string::npos) << window_state(id);
    auto g = window_geometry(id);
    EXPECT_EQ(g.width, 1000);
    EXPECT_EQ(g.height, 700);
}

TEST_F(Startup, TitleIsTheDisplayNameOrTheProductName)
{
    struct Case {
        std::optional<std::string> shell_json;
        std::string title;
    };
    // Expected titles: no shell.json or an empty name gives "Velbrook", a name gives that name,
    // and a name with "suite" set still gives "Velbrook".
    const Case cases[] = {
        { std::nullopt, "Velbrook" },
        { R"({"name":"Sketch Pad"})", "Sketch Pad" },
        { R"({"name":""})", "Velbrook" },
        { R"({"name":"Sketch Pad","suite":"yes"})", "Velbrook" },
    };
    for (const auto& c : cases) {
        // Each case runs with a fresh home so no saved window state carries over, and the site
        // folder is removed so nothing from an earlier case remains.
        TempHome run_home;
        fs::remove_all(home.path() / "site");
        auto root = app_with(c.shell_json);
        ShellProcess shell(run_home, bus, { .desktop_root = root });
        auto id = only_window(shell);
        ASSERT_FALSE(id.empty()) << shell.stderr_text();
        EXPECT_EQ(window_title(id), c.title) << c.shell_json.value_or("(no shell.json)");
        EXPECT_EQ(shell.close_and_wait(), 0);
    }
}

// An app folder beside a copy of the executable is served instead of desktop_root; once its
// index.html is removed, desktop_root is used.
TEST_F(Startup, DesktopRootCountsOnlyWithoutAnAppBesideTheExecutable)
{
    // A development layout of our own: the executable with an app folder beside it.
    auto layout = home.path() / "layout";
    fs::create_directories(layout);
    fs::copy_file(QV_EXECUTABLE, layout / "velbrook");
    // The copied executable gets a web-extensions folder beside it, linked to the one beside the
    // built executable.
    fs::create_directory_symlink(fs::path(QV_EXECUTABLE).parent_path() / "web-extensions", layout / "web-extensions");
    write_app(layout, green_page, R"({"name":"Beside"})");

    auto elsewhere = write_app(home.path() / "elsewhere", green_page, R"({"name":"Elsewhere"})");
    {
        ShellProcess shell(home, bus, { .desktop_root = elsewhere }, layout / "velbrook");
        auto id = only_window(shell);
        ASSERT_FALSE(id.empty()) << shell.stderr_text();
        EXPECT_EQ(window_title(id), "Beside");
        EXPECT_EQ(shell.close_and_wait(), 0);
    }
    // Without index.html the folder beside the executable no longer counts.
    fs::remove(layout / "app" / "index.html");
    ShellProcess shell(home, bus, { .desktop_root = elsewhere }, layout / "velbrook");
    auto id = only_window(shell);
    ASSERT_FALSE(id.empty()) << shell.stderr_text();
    EXPECT_EQ(window_title(id), "Elsewhere");
}

TEST_F(Startup, InstalledLayoutServesTheInstalledApp)
{
    auto prefix = home.path() / "prefix";
    int status = -1;
    // Installs the build into a private prefix; status receives the command's exit code.
    run("cmake --install " + fs::path(QV_EXECUTABLE).parent_path().string() + " --prefix " + prefix.string(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/velbrook"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "lib/Velbrook/app/index.html"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "lib/Velbrook/shell.json"));

    // The installed app wins over the environment, as the resource folder has an index.html.
    ShellProcess shell(home, bus, { .desktop_root = app_with(R"({"name":"Elsewhere"})") }, prefix / "bin/velbrook");
    auto id = only_window(shell);
    ASSERT_FALSE(id.empty()) << shell.stderr_text();
    EXPECT_EQ(window_title(id), "Velbrook");
    // Checks that the installed app's page actually loads and paints, not only that the title is
    // right.
    EXPECT_TRUE(header_drawn(id));
}

} // namespace
} // namespace quorvane_desktop::e2e
