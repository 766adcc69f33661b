#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

class Windows : public ::testing::Test {
protected:
    explicit Windows(const std::string& screen = "1920x1080x24")
        : x(screen)
    {
    }

    XSession x;
    TempHome home;
    SessionBus bus;
    fs::path opened = home.path() / "opened.txt";
    std::unique_ptr<ShellProcess> shell;

    void SetUp() override
    {
        // A stand-in for the person's browser and mail program: it writes down every address it is given.
        const fs::path handler = home.path() / "stand-in.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(handler, fs::perms::owner_all);
        fs::create_directories(home.path() / ".local/share/applications");
        std::ofstream(home.path() / ".local/share/applications/qv-stand-in.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
        fs::create_directories(home.path() / ".config");
        std::ofstream(home.path() / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=qv-stand-in.desktop\n"
               "x-scheme-handler/http=qv-stand-in.desktop\nx-scheme-handler/mailto=qv-stand-in.desktop\n";
    }

    void start(const std::string& page, const std::map<std::string, std::string>& extra_files = {},
        const std::optional<std::string>& window_state = std::nullopt)
    {
        const auto root = write_app(home.path() / "site", page, R"({"name":"Sketch Pad"})");
        for (const auto& [name, text] : extra_files)
            std::ofstream(root / name) << text;
        if (window_state) {
            fs::create_directories(home.config_dir());
            std::ofstream(home.config_dir() / ".window-state.json") << *window_state;
        }
        shell = std::make_unique<ShellProcess>(home, bus, LaunchOptions { .desktop_root = root });
    }

    // Opens a popup with the features from the page and checks that it comes centred on the 1920x1080 monitor of
    // "main" (as a whole window, so its client area sits a title bar lower than the monitor's middle).
    void expect_popup_centred(const std::string& features)
    {
        start(R"(<!doctype html><title>start</title><body><script>
setTimeout(() => { window.open('about:blank', '', ')"
            + features + R"('); }, 300);
</script>)");
        auto popup = window_with_role(shell->pid(), "popup-0");
        ASSERT_FALSE(popup.empty()) << shell->stderr_text();
        Geometry g;
        EXPECT_TRUE(wait_until([&] {
            g = window_geometry(popup);
            return std::abs(g.x + g.width / 2 - 960) <= 10 && std::abs(g.y + g.height / 2 - 540) <= 40;
        })) << g.x
            << "," << g.y << " " << g.width << "x" << g.height << "\n"
            << run("xrandr --listmonitors");
        EXPECT_EQ(g.width, 600);
    }

    std::vector<std::string> opened_addresses() const
    {
        std::vector<std::string> lines;
        std::ifstream in(opened);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(Windows, OutsideAddressesGoToTheSystemAndThePageStays)
{
    // Each click takes the next step once the test has seen the one before decided, since a navigation started
    // while another waits for its decision replaces it.
    start(R"(<!doctype html><title>start</title><body style="margin:0;height:100vh"><script>
const steps = [
  () => { location.href = 'https://example.com/some/page?q=1'; },
  () => { location.href = 'mailto:someone@example.com'; },
  () => { location.href = 'file:///etc/hostname'; },
  () => { window.open('https://example.org/from-open'); },
  () => { document.title = 'still here'; },
  () => { location.href = 'https://example.com/last'; },
];
let next = 0;
document.addEventListener('click', () => { if (next < steps.length) steps[next++](); });
document.title = 'ready';
</script>)");
    auto main = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(main.empty()) << shell->stderr_text();
    ASSERT_TRUE(wait_until([&] { return window_title(main) == "ready"; })) << window_title(main);
    const auto g = window_geometry(main);
    const auto click = [&] {
        run("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2)
            + " click 1");
    };
    const auto lines_reach
        = [&](std::size_t count) { return wait_until([&] { return opened_addresses().size() >= count; }); };
    click();
    ASSERT_TRUE(lines_reach(1));
    click();
    ASSERT_TRUE(lines_reach(2));
    // The file address is refused without a trace; the window.open after it reaches the shell only once the
    // navigation before it was decided.
    click();
    click();
    ASSERT_TRUE(lines_reach(3));
    click();
    EXPECT_TRUE(wait_until([&] { return window_title(main) == "still here"; })) << window_title(main);
    // One more address last, so that anything handed over out of turn has landed before it.
    click();
    ASSERT_TRUE(lines_reach(4));
    EXPECT_EQ(opened_addresses(),
        (std::vector<std::string> { "https://example.com/some/page?q=1", "mailto:someone@example.com",
            "https://example.org/from-open", "https://example.com/last" }));
    EXPECT_EQ(windows_of(shell->pid()).size(), 1u);
}

TEST_F(Windows, InAppWindowOpenMakesNumberedPopupsTitledLikeTheOpener)
{
    start(R"(<!doctype html><title>start</title><body><script>
setTimeout(() => { window.open('quorvane://localhost/popup.html'); }, 300);
setTimeout(() => { window.open('about:blank', '', 'width=500,height=300'); }, 600);
</script>)",
        { { "popup.html", R"(<!doctype html><body style="margin:0;height:100vh;background:#00ff00"><script>
// Named on the test's click, once the test has seen the title the popup came with.
document.addEventListener('click', async () => {
  let heard;
  try { await window.__qvInternals.invoke('qv_info', {}, null); heard = 'answered'; } catch (e) { heard = 'refused'; }
  document.title = 'named ' + heard;
}, { once: true });
</script>)" } });
    auto first = window_with_role(shell->pid(), "popup-0");
    ASSERT_FALSE(first.empty()) << shell->stderr_text();
    EXPECT_EQ(window_title(first), "Sketch Pad");
    auto second = window_with_role(shell->pid(), "popup-1");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(window_title(second), "Sketch Pad");
    auto g = window_geometry(second);
    EXPECT_EQ(g.width, 500);
    EXPECT_EQ(g.height, 300);
    // The popup's own page names it, and the shell does not hear it.
    run("xdotool windowactivate --sync " + first);
    const auto at = window_geometry(first);
    EXPECT_TRUE(wait_until([&] {
        run("xdotool mousemove " + std::to_string(at.x + at.width / 2) + " " + std::to_string(at.y + at.height / 2)
            + " click 1");
        return wait_until([&] { return window_title(first).starts_with("named"); }, 2s);
    })) << window_title(first);
    EXPECT_EQ(window_title(first), "named refused");
}

TEST_F(Windows, APopupCarriesNoneOfThePageObjectsOfItsOpener)
{
    const std::string seen = R"(<script>
document.title = [typeof window.quorvaneDesktop, typeof window.__qvShellFlags, typeof window.__qvInternals].join(' ');
</script>)";
    start("<!doctype html>" + seen + "<script>setTimeout(() => { window.open('pop.html'); }, 300);</script>",
        { { "pop.html", "<!doctype html>" + seen } });
    auto main = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(main.empty()) << shell->stderr_text();
    auto popup = window_with_role(shell->pid(), "popup-0");
    ASSERT_FALSE(popup.empty()) << shell->stderr_text();
    EXPECT_TRUE(wait_until([&] { return window_title(popup) == "undefined undefined undefined"; }))
        << window_title(popup);
    EXPECT_EQ(window_title(main), "object object object");
}

TEST_F(Windows, OutsideAddressesInFramesNeverReachTheSystem)
{
    // The frames try first; the click then sends the main frame out, whose address must be the only one handed over.
    start(R"(<!doctype html><title>start</title><body style="margin:0;height:100vh">
<iframe src="https://example.invalid/"></iframe><iframe src="leaving.html"></iframe><script>
window.addEventListener('message', () => {
  setTimeout(() => { document.title = 'ready'; }, 500);
  document.addEventListener('click', () => { location.href = 'https://example.com/last'; });
});
</script>)",
        { { "leaving.html", R"(<!doctype html><script>
location.href = 'https://example.invalid/left';
parent.postMessage('tried', '*');
</script>)" } });
    auto main = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(main.empty()) << shell->stderr_text();
    ASSERT_TRUE(wait_until([&] { return window_title(main) == "ready"; })) << window_title(main);
    const auto g = window_geometry(main);
    run("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2)
        + " click 1");
    ASSERT_TRUE(wait_until([&] { return !opened_addresses().empty(); }));
    EXPECT_EQ(opened_addresses(), std::vector<std::string> { "https://example.com/last" });
}

TEST_F(Windows, APopupOnNoMonitorComesCentredOnTheMonitorOfMain)
{
    expect_popup_centred("left=9000,top=9000,width=600,height=400");
}

// A screen wider than its one monitor: the right part of it belongs to no monitor the shell knows.
class WiderThanItsMonitor : public Windows {
protected:
    WiderThanItsMonitor()
        : Windows("3200x1080x24")
    {
        run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen");
        run("xrandr --setmonitor RIGHT 1280/339x1080/286+1920+0 none");
    }
};

TEST_F(WiderThanItsMonitor, APopupBesideTheMonitorComesCentredOnIt)
{
    expect_popup_centred("left=2300,top=200,width=600,height=400");
}

struct FileStamp {
    ino_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const fs::path& file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return FileStamp { info.st_ino };
}

TEST_F(Windows, MovesOfMainAreSavedOnceAfterTheyStop)
{
    start("<!doctype html><title>start</title><body>", {},
        R"({"main":{"width":1000,"height":700,"x":40,"y":50,"prev_x":40,"prev_y":50,"maximized":false,)"
        R"("visible":true,"decorated":true,"fullscreen":false}})");
    const fs::path file = home.config_dir() / ".window-state.json";
    auto main = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(main.empty()) << shell->stderr_text();
    // The save waits for the window to rest this long after its last move or resize.
    constexpr auto rest = 700ms;
    // Let the saves of the window's own coming up pass: the file holds still for well over the rest.
    auto before = stamp(file);
    for (auto still_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - still_since < 2 * rest;) {
        std::this_thread::sleep_for(20ms);
        if (auto now = stamp(file); now != before) {
            before = now;
            still_since = std::chrono::steady_clock::now();
        }
    }

    // Ten moves 40 ms apart, then the file's changes until it has held still for twice the rest after the first.
    auto burst_then_watch = [&](int first_x) {
        // Times count from the start of the last move: its configure cannot come before that, however long a busy
        // machine takes to run the move or to wake up after it.
        std::chrono::steady_clock::time_point last_move;
        for (int i = 0; i < 10; ++i) {
            last_move = std::chrono::steady_clock::now();
            run("wmctrl -i -r " + main + " -e 0," + std::to_string(first_x + 10 * i) + ",60,-1,-1");
            std::this_thread::sleep_for(40ms);
        }
        std::vector<std::chrono::steady_clock::duration> changes;
        auto seen = stamp(file);
        for (;;) {
            const auto since = std::chrono::steady_clock::now() - last_move;
            if (changes.empty() ? since > 6 * rest : since - changes.back() > 2 * rest)
                break;
            if (auto now = stamp(file); now != seen) {
                changes.push_back(std::chrono::steady_clock::now() - last_move);
                seen = now;
            }
            std::this_thread::sleep_for(10ms);
        }
        return changes;
    };

    // The rest itself is tried at its edge on a clock the test moves (integration.MainWindowRest); here the real
    // executable's wiring: the burst ends in one save, of where the window came to rest.
    auto changes = burst_then_watch(100);
    ASSERT_EQ(changes.size(), 1u);
    std::ifstream in(file);
    auto saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["main"]["x"], 190) << saved.dump();

    EXPECT_EQ(burst_then_watch(300).size(), 1u);
}

TEST_F(Windows, ElementFullScreenFillsTheScreenAndLeavingRestoresTheWindow)
{
    start(R"(<!doctype html><title>start</title><body style="margin:0;height:100vh;background:#00ff00">
<script>
document.body.addEventListener('click', () => { document.body.requestFullscreen(); });
document.addEventListener('fullscreenchange', () => { document.title = document.fullscreenElement ? 'full' : 'normal'; });
</script>)",
        {},
        R"({"main":{"width":1000,"height":700,"x":40,"y":50,"prev_x":40,"prev_y":50,"maximized":false,)"
        R"("visible":true,"decorated":true,"fullscreen":false}})");
    auto main = window_with_role(shell->pid(), "main");
    ASSERT_FALSE(main.empty()) << shell->stderr_text();
    ASSERT_TRUE(wait_until([&] {
        auto g = window_geometry(main);
        return screen_pixel(g.x + g.width / 2, g.y + g.height / 2) == "#00FF00";
    }));
    const auto normal = window_geometry(main);
    run("xdotool mousemove " + std::to_string(normal.x + 200) + " " + std::to_string(normal.y + 200) + " click 1");
    EXPECT_TRUE(wait_until([&] {
        auto g = window_geometry(main);
        return window_state(main).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos && g.width == 1920
            && g.height == 1080 && window_title(main) == "full";
    })) << window_state(main);

    run("xdotool key Escape");
    Geometry g;
    EXPECT_TRUE(wait_until([&] {
        g = window_geometry(main);
        return window_state(main).find("_NET_WM_STATE_FULLSCREEN") == std::string::npos && g.width == normal.width
            && g.height == normal.height && g.x == normal.x && g.y == normal.y && window_title(main) == "normal";
    })) << window_state(main)
        << " " << g.x << "," << g.y << " " << g.width << "x" << g.height;
}

} // namespace
} // namespace quorvane_desktop::e2e
