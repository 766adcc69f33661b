// The main window's state is saved once a burst of moves has come to rest, with a rest short enough to watch.

#include "integration/support/loop.h"
#include "platform/fs/paths.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "support/temp_dir.h"
#include "windows/main_window.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each save writes a new file in place of the old, so a new inode is a new save.
std::optional<ino_t> inode_of(const fs::path& file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_ino;
}

// Changes of the file, as times after start, until it has held still for quiet after the last one (or after start).
std::vector<Clock::duration> changes_until_still(const fs::path& file, Clock::time_point start, Clock::duration quiet)
{
    std::vector<Clock::duration> changes;
    auto seen = inode_of(file);
    // The file is looked at every few milliseconds: nothing else need wake the loop while the window rests.
    const guint tick = g_timeout_add(
        5, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    testkit::wait_until([&] {
        if (auto now = inode_of(file); now != seen) {
            changes.push_back(Clock::now() - start);
            seen = now;
        }
        return Clock::now() - start - (changes.empty() ? Clock::duration {} : changes.back()) > quiet;
    });
    g_source_remove(tick);
    return changes;
}

TEST(MainWindowRest, MovesEndInOneSaveOnceTheWindowRests)
{
    // The window state lives in the configuration folder, which this process alone sees before GLib reads it.
    testkit::TempDir config { "qv-rest" };
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    platform::App app { platform::AppOptions {
        .identifier = "com.quorvane.tests.rest",
        .window_state_filter = [](std::string_view label) { return label == "main"; },
    } };
    ASSERT_TRUE(app.start_embedded({ "velbrook" }));
    platform::WebviewWindowBuilder builder("main", "about:blank");
    builder.inner_size({ 400, 300 });
    auto opened = app.open_window(builder);
    ASSERT_TRUE(opened) << opened.error();
    auto& main = **opened;
    // Long enough that a busy machine does not break the burst below into two.
    constexpr auto rest = 300ms;
    windows::attach_main_window_events(app, main, rest);
    const auto file = platform::paths::user_config_dir().value() / ".window-state.json";
    ASSERT_TRUE(file.string().starts_with(config.path().string()));
    ASSERT_TRUE(testkit::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main.gtk_window())); }));
    // Let the saves of the window's own coming up pass.
    changes_until_still(file, Clock::now(), 2 * rest);

    auto burst_then_watch = [&](int first_x) {
        const int last_x = first_x + 70;
        for (int x = first_x; x <= last_x; x += 10) {
            main.set_outer_position({ x, 60 });
            testkit::wait_until([] { return false; }, 10ms);
        }
        EXPECT_TRUE(testkit::wait_until([&] { return main.outer_position() && main.outer_position()->x == last_x; }));
        return changes_until_still(file, Clock::now(), 3 * rest);
    };

    auto changes = burst_then_watch(100);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_GE(changes[0], rest - 20ms);
    std::ifstream in(file);
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["main"]["x"], main.outer_position()->x) << saved.dump();

    // A second burst after the rest is saved again, once.
    EXPECT_EQ(burst_then_watch(300).size(), 1u);
}

} // namespace
} // namespace quorvane_desktop
