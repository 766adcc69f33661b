#pragma once

#include "core/module.h"
#include "platform/base/result.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvane_desktop {

namespace platform {
class App;
class WebviewWindow;
} // namespace platform

// Turns the started application into the running shell: app folder, "shell.json", the managed states, the
// launch files and the main window. Runs once, on the main thread, before any window exists.
Result<void> setup_shell(platform::App& app, const ShellSeams& seams = {});

std::shared_ptr<platform::WebviewWindow> main_window(platform::App& app);

// The folder whose files the app content scheme serves.
std::filesystem::path resolve_app_folder(
    const std::optional<std::filesystem::path>& resource_dir, const char* desktop_root_env);
// The settings file beside the app folder, or the empty path when the folder has no parent.
std::filesystem::path settings_file_for(const std::filesystem::path& app_folder);
// True unless ".window-state.json" holds a record for "main".
bool main_window_starts_maximized(const std::optional<std::filesystem::path>& config_dir);

} // namespace quorvane_desktop
