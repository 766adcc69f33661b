/*
 * Test support that runs the executable under test inside a private Xvfb display with openbox and
 * a private dbus-daemon, then inspects its windows through command-line X tools. XSession sets
 * DISPLAY in the test process's own environment, so it must be built before any ShellProcess, and
 * before any window helper is used, for them to reach that display. ShellProcess copies the
 * current environment, replaces the home, XDG and bus variables with the temporary home's and the
 * SessionBus's, and forks the executable. running() is the only place that reaps the child, and
 * wait_exit, close_and_wait and kill all build on the status it caches.
 */
#include "e2e/support/shell_process.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvane_desktop::e2e {

namespace fs = std::filesystem;

namespace {

// Reads until end of file or a read error, and returns whatever arrived before that.
std::string read_all(int fd)
{
    std::string out;
    std::array<char, 4096> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        out.append(buffer.data(), std::size_t(n));
    }
    return out;
}

// Strips only trailing newlines and spaces, so "0x1a00003\n" becomes "0x1a00003" while leading
// whitespace and tabs stay.
std::string trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

TempHome::TempHome()
{
    for (const char* dir : { ".config", ".local/share", ".cache", "runtime" })
        fs::create_directories(path() / dir);
    // The runtime folder is set to owner-only access, the mode the XDG base directory rules expect
    // of XDG_RUNTIME_DIR.
    fs::permissions(path() / "runtime", fs::perms::owner_all);
}

fs::path TempHome::config_dir() const
{
    return path() / ".config" / "com.quorvane.velbrook";
}

fs::path TempHome::data_dir() const
{
    return path() / ".local/share" / "com.quorvane.velbrook";
}

XSession::XSession(const std::string& screen)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    // The pipe's write end stays open across exec, and Xvfb writes the display number it chose to
    // it, followed by a newline, because of -displayfd.
    m_server_pid = fork();
    if (m_server_pid == 0) {
        close(pipe_fds[0]);
        std::string fd = std::to_string(pipe_fds[1]);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
            nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string number;
    char c;
    // If exec fails, the child's _exit closes the write end, so this read sees end of file with an
    // empty number and the constructor throws.
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipe_fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);
    // From here on, every run() command and every forked child inherits this display.
    unsetenv("XAUTHORITY");

    m_wm_pid = fork();
    if (m_wm_pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execlp("openbox", "openbox", nullptr);
        _exit(127);
    }
    // Openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen. The
    // result is not checked, so after 10s the constructor returns either way.
    wait_until([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 10s);
}

XSession::~XSession()
{
    // The window manager is stopped before the server whose display it uses.
    for (int pid : { m_wm_pid, m_server_pid }) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

SessionBus::SessionBus()
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // --print-address=1 writes the bus address to stdout, the pipe here, as its first line.
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(pipe_fds[0]);
    if (line.empty())
        throw std::runtime_error("dbus-daemon gave no address");
    m_address = line;
}

SessionBus::~SessionBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

ShellProcess::ShellProcess(
    const TempHome& home, const SessionBus& bus, const LaunchOptions& options, const fs::path& executable)
{
    static int counter = 0;
    // The static counter gives each launch in this test process its own file: stderr-0.txt,
    // stderr-1.txt, and so on.
    m_stderr_path = home.path() / ("stderr-" + std::to_string(counter++) + ".txt");
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // The outer values of these variables are dropped so each one appears once, with the
        // temporary home's value. DISPLAY passes through unchanged.
        if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=")
            || text.starts_with("QUORVANE_DESKTOP_ROOT="))
            continue;
        env_strings.emplace_back(text);
    }
    const auto& root = home.path();
    env_strings.push_back("HOME=" + root.string());
    env_strings.push_back("XDG_CONFIG_HOME=" + (root / ".config").string());
    env_strings.push_back("XDG_DATA_HOME=" + (root / ".local/share").string());
    env_strings.push_back("XDG_CACHE_HOME=" + (root / ".cache").string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    if (options.desktop_root)
        env_strings.push_back("QUORVANE_DESKTOP_ROOT=" + options.desktop_root->string());
    // Caller variables come last and are not filtered against the ones above.
    for (const auto& [name, value] : options.env)
        env_strings.push_back(name + "=" + value);

    // execve does no PATH search, so argv[0] must be a usable path to the executable.
    std::vector<std::string> argv_strings { executable.string() };
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());

    m_pid = fork();
    if (m_pid == 0) {
        // Both stdout and stderr go to the file. If it cannot be opened, the child keeps the
        // test's own streams.
        int err = open(m_stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            dup2(err, STDERR_FILENO);
            dup2(err, STDOUT_FILENO);
        }
        if (options.cwd && chdir(options.cwd->c_str()) != 0)
            _exit(126);
        std::vector<char*> argv;
        for (auto& arg : argv_strings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env_strings)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

ShellProcess::~ShellProcess()
{
    kill();
}

bool ShellProcess::running()
{
    if (m_status)
        return false;
    int status = 0;
    // Once reaped, the status is cached and waitpid is never called on this pid again. A signal
    // maps to 128 plus its number, so SIGKILL gives 137.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout)
{
    wait_until([this] { return !running(); }, timeout);
    // Still empty when the process outlived the timeout.
    return m_status;
}

std::optional<int> ShellProcess::close_and_wait(std::chrono::milliseconds timeout)
{
    // A search of the window tree can come back empty for a moment while the window manager settles a window the
    // shell has just shown (the window of a start right after another, say), and a close sent to no window is no
    // close at all: the windows are looked up until there are some to close, or the process has ended anyway.
    std::vector<std::string> windows;
    wait_until(
        [&] {
            windows = windows_of(m_pid);
            return !windows.empty() || !running();
        },
        timeout);
    for (const auto& id : windows)
        run("wmctrl -i -c " + id);
    return wait_exit(timeout);
}

void ShellProcess::kill()
{
    // The m_pid > 0 check skips a failed fork. Each signal gets up to 5s, so kill can block for
    // about 10s.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGTERM);
        if (!wait_exit(5s)) {
            ::kill(m_pid, SIGKILL);
            wait_exit(5s);
        }
    }
}

// Reads the whole capture file; a missing file gives an empty string.
std::string ShellProcess::stderr_text() const
{
    std::ifstream in(m_stderr_path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json read_json_when(const fs::path& file, const std::function<bool(const nlohmann::json&)>& done)
{
    nlohmann::json value;
    const bool ready = wait_until([&] {
        std::ifstream in(file);
        // Parsing without exceptions turns a half-written file into a discarded value, which is
        // simply retried on the next look.
        value = nlohmann::json::parse(in, nullptr, false);
        return !value.is_discarded() && (!done || done(value));
    });
    // When the wait times out, the result is null even if the last parse succeeded.
    return ready ? value : nlohmann::json();
}

std::string window_with_role(int pid, const std::string& role, std::chrono::milliseconds timeout)
{
    std::string found;
    wait_until(
        [&] {
            // When several windows carry the role, the last one listed wins.
            for (const auto& id : windows_of(pid)) {
                if (window_role(id) == role)
                    found = id;
            }
            return !found.empty();
        },
        timeout);
    return found;
}

std::string run(const std::string& command, int* status)
{
    // The command's stderr is discarded. If popen fails, the result is empty and *status is left
    // untouched.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return {};
    std::string out = read_all(fileno(pipe));
    int code = pclose(pipe);
    if (status)
        *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return trim(out);
}

std::vector<std::string> windows_of(int pid)
{
    std::vector<std::string> ids;
    // xdotool matches windows by the _NET_WM_PID property the client sets.
    std::istringstream lines(run("xdotool search --onlyvisible --pid " + std::to_string(pid)));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            ids.push_back(line);
    }
    return ids;
}

std::string window_title(const std::string& id)
{
    std::string line = run("xprop -id " + id + " _NET_WM_NAME");
    // Takes the text between the first and last quote: `_NET_WM_NAME(UTF8_STRING) = "Update
    // available"` gives "Update available". An absent property prints no quote and gives an empty
    // string.
    auto start = line.find('"');
    auto end = line.rfind('"');
    if (start == std::string::npos || end <= start)
        return {};
    return line.substr(start + 1, end - start - 1);
}

std::string window_role(const std::string& id)
{
    std::string line = run("xprop -id " + id + " WM_WINDOW_ROLE");
    auto start = line.find('"');
    auto end = line.rfind('"');
    if (start == std::string::npos || end <= start)
        return {};
    return line.substr(start + 1, end - start - 1);
}

std::string focused_window()
{
    return run("xdotool getwindowfocus 2>/dev/null");
}

std::string window_state(const std::string& id)
{
    return run("xprop -id " + id + " _NET_WM_STATE");
}

Geometry window_geometry(const std::string& id)
{
    std::istringstream lines(run("xwininfo -id " + id));
    Geometry geometry;
    // Every line is tried against all four keys. atoi skips the spaces after the key, so "  Width:
    // 800" sets width to 800. A key that never appears leaves its field at 0.
    for (std::string line; std::getline(lines, line);) {
        auto value = [&](const char* key, int& out) {
            if (auto at = line.find(key); at != std::string::npos)
                out = std::atoi(line.c_str() + at + std::string_view(key).size());
        };
        value("Absolute upper-left X:", geometry.x);
        value("Absolute upper-left Y:", geometry.y);
        value("Width:", geometry.width);
        value("Height:", geometry.height);
    }
    return geometry;
}

// shell.json is written beside the app folder, not inside it, and the app folder is what the
// function returns.
fs::path write_app(const fs::path& dir, const std::string& index_html, const std::optional<std::string>& shell_json)
{
    fs::create_directories(dir / "app");
    std::ofstream(dir / "app" / "index.html") << index_html;
    if (shell_json)
        std::ofstream(dir / "shell.json") << *shell_json;
    return dir / "app";
}

} // namespace quorvane_desktop::e2e

namespace quorvane_desktop::e2e {

std::string screen_pixel(int x, int y)
{
    // The last line of ImageMagick's txt output for the single cropped pixel holds its hex colour,
    // which grep extracts. Only uppercase hex matches, and a miss gives an empty string.
    return run("import -silent -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y)
        + " -depth 8 txt:- | tail -n 1 | grep -o '#[0-9A-F]\\{6\\}'");
}

void screenshot(const std::filesystem::path& file)
{
    // import picks the image format from the file's extension.
    run("import -silent -window root " + file.string());
}

} // namespace quorvane_desktop::e2e
