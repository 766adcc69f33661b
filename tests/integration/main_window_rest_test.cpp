// The main window's state is saved once a burst of moves has come to rest, on a clock the test moves: a
// millisecond before the rest nothing is saved, at the rest one save.

#include "integration/support/loop.h"
#include "platform/fs/paths.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "support/manual_clock.h"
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

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each save writes a new file in place of the old, so a new inode is a new save.
std::optional<ino_t> inode_of(const fs::path& file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_ino;
}

// Runs everything the default main context has queued, so that a timer the clock made due has had its turn.
void drain_main_context()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

struct Configured {
    int x = 0;
    int y = 0;
};

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer last) noexcept
{
    *static_cast<Configured*>(last) = { event->x, event->y };
    return FALSE;
}

TEST(MainWindowRest, MovesEndInOneSaveOnceTheWindowRests)
{
    // The window state lives in the configuration folder, which this process alone sees before GLib reads it.
    testkit::TempDir config { "qv-rest" };
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    testkit::ManualClock clock;
    platform::App app { platform::AppOptions {
        .identifier = "com.quorvane.tests.rest",
        .window_state_filter = [](std::string_view label) { return label == "main"; },
        .clock = &clock,
    } };
    ASSERT_TRUE(app.start_embedded({ "velbrook" }));
    platform::WebviewWindowBuilder builder("main", "about:blank");
    builder.inner_size({ 400, 300 });
    auto opened = app.open_window(builder);
    ASSERT_TRUE(opened) << opened.error();
    auto& main = **opened;
    constexpr auto rest = windows::main_window_rest;
    windows::attach_main_window_events(app, main, rest);
    const auto file = platform::paths::user_config_dir().value() / ".window-state.json";
    ASSERT_TRUE(file.string().starts_with(config.path().string()));
    GtkWidget* widget = GTK_WIDGET(main.gtk_window());
    Configured last;
    // After the shell's own handler, which was connected first.
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &last);
    ASSERT_TRUE(testkit::wait_until([&] { return gtk_widget_get_mapped(widget); }));

    // Moves the window to x and waits until the window has heard that it is there: the rest's timer was pushed
    // back by then, at the time the clock shows.
    auto move_to = [&](int x) {
        main.set_outer_position({ x, 60 });
        int origin_x = 0;
        int origin_y = 0;
        EXPECT_TRUE(testkit::wait_until([&] {
            if (!main.outer_position() || main.outer_position()->x != x)
                return false;
            gdk_window_get_origin(gtk_widget_get_window(widget), &origin_x, &origin_y);
            return last.x == origin_x && last.y == origin_y;
        })) << x
            << ": heard " << last.x << ", at " << origin_x;
    };
    // A burst of moves half a rest apart: none of them is saved while the next one comes in time.
    auto burst_to = [&](int first_x) {
        const int last_x = first_x + 40;
        const auto before = inode_of(file);
        for (int x = first_x; x < last_x; x += 10) {
            move_to(x);
            clock.advance(rest / 2);
            drain_main_context();
        }
        move_to(last_x);
        EXPECT_EQ(inode_of(file), before);
        return last_x;
    };
    // A millisecond before the rest nothing is saved, at the rest exactly one save of where the window ended.
    auto rests_into_one_save = [&](int last_x) {
        const auto before = inode_of(file);
        const auto due = clock.next_timer();
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, clock.now() + rest);
        clock.advance(rest - 1ms);
        drain_main_context();
        EXPECT_EQ(clock.next_timer(0ms), due);
        EXPECT_EQ(inode_of(file), before);
        clock.advance(1ms);
        ASSERT_TRUE(testkit::wait_until([&] { return inode_of(file) != before; }));
        // Nothing else is due: that save was the one.
        EXPECT_FALSE(clock.next_timer(0ms));
        std::ifstream in(file);
        const auto saved = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["main"]["x"], last_x) << saved.dump();
    };

    rests_into_one_save(burst_to(100));
    // A second burst after the rest is saved again, once.
    rests_into_one_save(burst_to(300));
}

} // namespace
} // namespace quorvane_desktop
