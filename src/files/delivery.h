#pragma once

#include <string>
#include <vector>

namespace quorvane_desktop {
namespace platform {
class App;
}
namespace windows {
struct Suite;
}

namespace files {

struct Launch;

// Grants the launch files and hands them to the main window's page: queued until it asks, pushed after.
void deliver_opened_files(platform::App& app, const std::vector<std::string>& paths);

// A later start of the program: its files are delivered and the main window comes to the front.
void on_second_launch(platform::App& app, std::vector<std::string> argv, std::string cwd);

// The launch files for the calling window, as a JSON array: the queue for "main", the opening paths for an app
// window.
std::string qv_launch_files(const std::string& label, windows::Suite& suite, Launch& launch);

} // namespace files
} // namespace quorvane_desktop
