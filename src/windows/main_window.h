#pragma once

#include "platform/base/result.h"
#include "platform/ui/webview_window.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvane_desktop {

struct ShellFlags;

namespace platform {
class App;
}

namespace windows {

// Opens the main window "main" on the app's start page, titled title, maximized or not. It may open before the
// states are registered, so the flags come as they are.
Result<std::shared_ptr<platform::WebviewWindow>> open_main_window(
    platform::App& app, const std::string& title, bool maximized, const ShellFlags& flags);

// What full screen to set when the page says on and the window says current (none: not known); none means no change.
std::optional<bool> fullscreen_change(std::optional<bool> current, bool on);

// How long "main" rests after its last move or resize before its state is saved.
inline constexpr std::chrono::milliseconds main_window_rest { 700 };

// Saves the state of "main" once it has rested for rest after moves and resizes.
void attach_main_window_events(
    platform::App& app, platform::WebviewWindow& main, std::chrono::milliseconds rest = main_window_rest);

} // namespace windows
} // namespace quorvane_desktop
