/*
 * Tests how command-line arguments become file paths and how those paths reach the page.
 * collect_launch_paths filters argv against a working directory, and open_files_push_script builds
 * the page call. A Launch queues paths until take_launch_queue is first called; after that
 * enqueue_if_not_ready refuses, and the caller pushes instead. The last test enqueues from a
 * second thread to show no path is lost or duplicated across that switch.
 */
#include "files/launch.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_desktop::files {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

using testkit::TempDir;

// Creates an empty file; the temporary stream closes at the end of the statement.
void touch(const std::string& path)
{
    std::ofstream { path };
}

TEST(CollectLaunchPaths, KeepsExistingFilesInCommandLineOrder)
{
    const TempDir home;
    touch(home / "a.qvsheets");
    touch(home / "b.txt");
    // argv[0] and dash-led arguments are skipped, relative arguments are joined onto cwd exactly
    // as written (so "./b.txt" keeps its "./"), and missing files drop out while order is kept.
    const Paths argv = { "velbrook", "-v", "--flag", home / "a.qvsheets", "./b.txt", "missing.txt" };
    EXPECT_EQ(collect_launch_paths(argv, home.str()), (Paths { home / "a.qvsheets", home / "./b.txt" }));
}

TEST(CollectLaunchPaths, SkipsWhatIsNoGrantableRegularFile)
{
    const TempDir root;
    fs::create_directories(root / "sub");
    for (const char* name : { "file", "x.qvsheets", "-file", "\xff", "\xff-dir/f" }) {
        fs::create_directories(fs::path(root / name).parent_path());
        touch(root / name);
    }
    fs::create_symlink("file", root / "link");
    fs::create_symlink("missing", root / "dangling");

    // Each case is an argument, a cwd and the expected result. Symlinks to files are kept, and an
    // absolute argument ignores cwd. An empty cwd rejects relative names. Paths with ".." are
    // rejected, as are directories, dangling links, and empty or dash-led names. A name that is
    // not valid UTF-8 is dropped, yet such a cwd is accepted.
    const std::vector<std::tuple<std::string, std::string, Paths>> cases = {
        { "file", root.str(), { root / "file" } },
        { "file", root.str() + "/", { root / "file" } },
        { "./file", root.str(), { root / "./file" } },
        { "link", root.str(), { root / "link" } },
        { root.str() + "//file", "/nonexistent", { root.str() + "//file" } },
        { root / "file", "", { root / "file" } },
        { "f", root / "\xff-dir", { root / "\xff-dir/f" } },
        { "file", "", {} },
        { "../x.qvsheets", root / "sub", {} },
        { root / "sub/../file", "/", {} },
        { "sub", root.str(), {} },
        { "dangling", root.str(), {} },
        { "missing", root.str(), {} },
        { "", root.str(), {} },
        { "-file", root.str(), {} },
        { "\xff", root.str(), {} },
    };
    for (const auto& [argument, cwd, paths] : cases) {
        SCOPED_TRACE(argument + " in " + cwd);
        EXPECT_EQ(collect_launch_paths({ "velbrook", argument }, cwd), paths);
    }
    // A lone element is only the program name, so even an existing file yields nothing.
    EXPECT_EQ(collect_launch_paths({ root / "file" }, root.str()), Paths {}) << "the program name is never a file";
    EXPECT_EQ(collect_launch_paths({}, root.str()), Paths {});
}

TEST(OpenFilesPushScript, CallsTheGuardedHandlerWithACompactArray)
{
    // Paths become JSON strings joined without spaces, and the call runs only if the page has
    // defined the handler.
    EXPECT_EQ(open_files_push_script({ "/home/u/a.qvsheets", "/home/u/\"q\" ä\\.txt" }),
        R"(window.__qvDesktopOpen&&window.__qvDesktopOpen(["/home/u/a.qvsheets","/home/u/\"q\" ä\\.txt"]))");
    EXPECT_EQ(open_files_push_script({}), "window.__qvDesktopOpen&&window.__qvDesktopOpen([])");
}

TEST(LaunchQueue, HoldsFilesUntilTheMainPageTakesThemOnce)
{
    Launch launch;
    // Until the queue is taken, enqueue returns true and appends in order.
    EXPECT_TRUE(enqueue_if_not_ready(launch, { "/a", "/b" }));
    EXPECT_TRUE(enqueue_if_not_ready(launch, { "/c" }));
    EXPECT_EQ(take_launch_queue(launch), (Paths { "/a", "/b", "/c" }));

    // After the first take the launch is ready, so enqueue returns false and a second take is
    // empty.
    EXPECT_FALSE(enqueue_if_not_ready(launch, { "/d" }));
    EXPECT_EQ(take_launch_queue(launch), Paths {});
    EXPECT_TRUE(launch.ready());
}

TEST(LaunchQueue, EveryFileIsEitherTakenOrPushedExactlyOnce)
{
    Launch launch;
    // started makes the take happen after at least one enqueue, so both outcomes are exercised.
    std::atomic<bool> started = false;
    Paths pushed;
    std::thread deliveries([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string path = "/f/" + std::to_string(i);
            if (!enqueue_if_not_ready(launch, { path }))
                pushed.push_back(path);
            started = true;
        }
    });
    while (!started)
        std::this_thread::yield();
    Paths delivered = take_launch_queue(launch);
    deliveries.join();

    // Taken paths come first, then pushed ones. All 2000 in their original order means none was
    // dropped, duplicated or reordered across the ready switch.
    delivered.insert(delivered.end(), pushed.begin(), pushed.end());
    ASSERT_EQ(delivered.size(), 2000U);
    for (int i = 0; i < 2000; ++i)
        EXPECT_EQ(delivered[static_cast<std::size_t>(i)], "/f/" + std::to_string(i));
}

} // namespace
} // namespace quorvane_desktop::files
