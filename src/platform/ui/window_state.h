#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_desktop::platform {

class WebviewWindow;

// Size, place and modes of the tracked windows, kept in one JSON file keyed by window label.
class WindowState {
public:
    struct Record {
        int width = 0;
        int height = 0;
        int x = 0;
        int y = 0;
        int prev_x = 0;
        int prev_y = 0;
        bool maximized = false;
        bool visible = true;
        bool decorated = true;
        bool fullscreen = false;
    };

    WindowState(std::optional<std::filesystem::path> file, std::function<bool(std::string_view)> filter);
    // Main thread.
    ~WindowState();
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;

    bool tracks(std::string_view label) const;
    const std::optional<std::filesystem::path>& file() const { return m_file; }

    // Main thread: applies the saved record of a tracked window before it is shown, and follows its changes.
    void restore(WebviewWindow& window);
    void follow(WebviewWindow& window);

    // Writes the records of the tracked windows; callable from any thread.
    Result<void> save();

    static std::string serialize(const std::map<std::string, Record, std::less<>>& records);
    static std::map<std::string, Record, std::less<>> parse(std::string_view text);

private:
    struct Followed;
    void update(WebviewWindow& window);

    std::optional<std::filesystem::path> m_file;
    std::function<bool(std::string_view)> m_filter;
    std::mutex m_mutex;
    std::map<std::string, Record, std::less<>> m_records;
    bool m_loaded = false;
    std::mutex m_write_mutex;
    // The followed windows' connections; main thread.
    std::vector<std::unique_ptr<Followed>> m_followed;
};

} // namespace quorvane_desktop::platform
