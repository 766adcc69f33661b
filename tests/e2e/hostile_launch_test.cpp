#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// Each batch the page is handed after it started goes to a file of its own beside the launch file.
constexpr const char* recording_page = R"(<!doctype html><title>launch</title><script>
const desktop = window.quorvaneDesktop;
(async () => {
  const files = await desktop.launchFiles();
  const folder = files[0].slice(0, files[0].lastIndexOf('/'));
  let batch = 0;
  desktop.onOpenFiles((paths) => desktop.writeFile(folder + '/batch-' + (++batch) + '.json',
    new TextEncoder().encode(JSON.stringify(paths))));
  await desktop.writeFile(folder + '/ready.json', new TextEncoder().encode('true'));
})();
</script>)";

struct HostileStart {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& docs)> args;
    // What the page hears; none when nothing may reach it.
    std::function<std::optional<nlohmann::json>(const fs::path& docs)> heard;
};

// Later starts are what any program on the desktop can make: whatever they carry, the running shell keeps serving
// its window, hands over only real files, and never waits on what an argument names.
TEST(HostileLaterStart, EachIsServedOrDroppedAndTheShellGoesOn)
{
    XSession x;
    TempHome home;
    SessionBus bus;
    const fs::path docs = home.path() / "u";
    fs::create_directories(docs / "many");
    for (const char* name : { "a.qvsheets", "b.txt", "\xff\xfe.txt" })
        std::ofstream(docs / name) << name;
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        std::ofstream(docs / "many" / name) << i;
        many.push_back((docs / "many" / name).string());
    }
    const fs::path root = write_app(home.path() / "site", recording_page);

    ShellProcess shell(home, bus, { .args = { (docs / "a.qvsheets").string() }, .desktop_root = root, .cwd = docs });
    ASSERT_TRUE(read_json_when(docs / "ready.json").is_boolean()) << shell.stderr_text();

    const std::vector<HostileStart> starts {
        { "options only",
            [](const fs::path&) {
                return std::vector<std::string> { "--help", "--version", "--gapplication-service",
                    "--gapplication-app-id=org.example.other", "-", "--", "-x=/etc/passwd" };
            },
            nullptr },
        { "a fifo beside a file",
            [](const fs::path&) {
                return std::vector<std::string> { "pipe", "b.txt" };
            },
            [](const fs::path& d) { return nlohmann::json({ (d / "b.txt").string() }); } },
        { "a name that is not UTF-8",
            [](const fs::path&) {
                return std::vector<std::string> { "\xff\xfe.txt", "b.txt" };
            },
            [](const fs::path& d) { return nlohmann::json({ (d / "b.txt").string() }); } },
        { "paths that leave through .. or name folders",
            [](const fs::path& d) {
                return std::vector<std::string> { "many/../b.txt", (d / "many").string(), "/", "", "/dev/zero" };
            },
            nullptr },
        { "thousands of files", [&](const fs::path&) { return many; },
            [&](const fs::path&) { return nlohmann::json(many); } },
    };

    int batch = 0;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        ShellProcess later(home, bus, { .args = start.args(docs), .desktop_root = root, .cwd = docs });
        EXPECT_EQ(later.wait_exit(20s), 0) << later.stderr_text();
        EXPECT_TRUE(windows_of(later.pid()).empty());
        // A start that hands nothing over is followed by one that does, so that a stray delivery would show up
        // ahead of it in the same order the shell received them.
        std::optional<nlohmann::json> expected = start.heard ? start.heard(docs) : std::nullopt;
        if (!expected) {
            ShellProcess marker(home, bus, { .args = { "b.txt" }, .desktop_root = root, .cwd = docs });
            EXPECT_EQ(marker.wait_exit(20s), 0);
            expected = nlohmann::json({ (docs / "b.txt").string() });
        }
        ++batch;
        EXPECT_EQ(read_json_when(docs / ("batch-" + std::to_string(batch) + ".json")), *expected);
        ASSERT_TRUE(shell.running()) << shell.stderr_text();
    }
    EXPECT_EQ(shell.close_and_wait(), 0);
}

} // namespace
} // namespace quorvane_desktop::e2e
