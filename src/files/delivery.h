#pragma once

#include <string>
#include <vector>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace files {

// Grants the launch files and hands them to the main window's page: queued until it asks, pushed after.
void deliver_opened_files(platform::App& app, const std::vector<std::string>& paths);

// A later start of the program: its files are delivered and the main window comes to the front.
void on_second_launch(platform::App& app, std::vector<std::string> argv, std::string cwd);

} // namespace files
} // namespace quorvane_desktop
