#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane_desktop::platform {

class WebviewWindow;

// A whole monitor (not its work area) in physical pixels of the screen.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Physical pixels per logical pixel of the windows shown on it.
    int scale = 1;
};

// Main thread. Every connected monitor, in the order the display lists them.
std::vector<Monitor> monitors();
// The monitor that holds most of window; none while the window is not on screen.
std::optional<Monitor> current_monitor(const WebviewWindow& window);
// The monitor the desktop calls primary, else the first one; none without monitors.
std::optional<Monitor> primary_monitor();

} // namespace quorvane_desktop::platform
