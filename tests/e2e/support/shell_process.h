#pragma once

#include "support/temp_dir.h"
#include "support/wait.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_desktop::e2e {

using namespace std::chrono_literals;

// A throw-away home with its XDG folders, removed at the end of the test.
class TempHome {
public:
    TempHome();

    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path config_dir() const; // the application's per-user configuration folder
    std::filesystem::path data_dir() const; // the application's per-user data folder

private:
    testkit::TempDir m_dir { "qv-e2e" };
};

// A private X server with a window manager for one test, so screenshots and window states of tests that run
// side by side never mix. The test process's DISPLAY points at it while it lives.
class XSession {
public:
    // screen: the X screen's size and depth, as Xvfb takes it.
    explicit XSession(const std::string& screen = "1920x1080x24");
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    const std::string& display() const { return m_display; }

private:
    int m_server_pid = -1;
    int m_wm_pid = -1;
    std::string m_display;
};

// A private session bus, so that tests running side by side do not see each other's single instance.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return m_address; }

private:
    int m_pid = -1;
    std::string m_address;
};

struct LaunchOptions {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> desktop_root; // QUORVANE_DESKTOP_ROOT
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

// One run of the real executable.
class ShellProcess {
public:
    ShellProcess(const TempHome& home, const SessionBus& bus, const LaunchOptions& options,
        const std::filesystem::path& executable = QV_EXECUTABLE);
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    int pid() const { return m_pid; }
    // The exit status once the process ended within timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    // Asks the window to close as a person would, then waits for the process to end.
    std::optional<int> close_and_wait(std::chrono::milliseconds timeout = 10s);
    void kill();
    std::string stderr_text() const;

private:
    int m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_stderr_path;
};

// The process under test runs on its own: a wait looks again every few tens of milliseconds.
using testkit::wait_until;
// The older name of the same wait, which the endpoint's tests still use.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s)
{
    return wait_until(cond, timeout);
}

// The file's JSON once it parses and, when done is given, done holds for it; null otherwise. The process under test
// writes such files while it runs.
nlohmann::json read_json_when(
    const std::filesystem::path& file, const std::function<bool(const nlohmann::json&)>& done = nullptr);

// Runs a command line through the shell and returns its standard output (trailing newline removed).
std::string run(const std::string& command, int* status = nullptr);

// X11 inspection with the same tools a person would use.
std::vector<std::string> windows_of(int pid); // mapped top-level windows that carry the pid
std::string window_title(const std::string& id); // _NET_WM_NAME
std::string window_role(const std::string& id); // WM_WINDOW_ROLE, the shell's label of the window
std::string window_state(const std::string& id); // _NET_WM_STATE atoms
// The top-level window that holds the keyboard focus (keys go there), which can lag behind the active one.
std::string focused_window();
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
Geometry window_geometry(const std::string& id); // the client area, from xwininfo
// The mapped window of the process whose role (the shell's label) is role, once it shows; empty when none did.
std::string window_with_role(int pid, const std::string& role, std::chrono::milliseconds timeout = 40s);

// A small app folder of the test's own.
std::filesystem::path write_app(const std::filesystem::path& dir, const std::string& index_html,
    const std::optional<std::string>& shell_json = std::nullopt);

} // namespace quorvane_desktop::e2e

namespace quorvane_desktop::e2e {

// Waits until the window's picture holds still: two captures quiet apart that match. False when it did not within
// timeout, or when the window is not (or no longer) on screen.
bool wait_until_still(
    const std::string& id, std::chrono::milliseconds timeout = 10s, std::chrono::milliseconds quiet = 100ms);

// Runs act (a key or text given to the window) and waits until the window shows a new picture and then holds
// still, or has gone; false when it showed nothing new within timeout.
bool act_and_wait_drawn(
    const std::string& id, const std::function<void()>& act, std::chrono::milliseconds timeout = 10s);

// The colour of one pixel of the screen, as "#RRGGBB".
std::string screen_pixel(int x, int y);
// Saves the whole screen as a PNG.
void screenshot(const std::filesystem::path& file);

} // namespace quorvane_desktop::e2e
