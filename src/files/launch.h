#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::files {

// Files handed to the shell from outside that the main window's page has not taken yet. Once that page has
// asked for them, the launch is ready and later files are pushed to it at once. One lock covers the queue and
// the ready mark, so a file is either queued or pushed, never both or neither.
class Launch {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::files::Launch";

    bool ready() const;

    friend bool enqueue_if_not_ready(Launch&, const std::vector<std::string>& texts);
    friend std::vector<std::string> take_launch_queue(Launch&);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_queue;
    bool m_ready = false;
};

// The launch files of a command line (the program name first): arguments that are valid UTF-8 and do not
// begin with "-", relative ones joined to the working folder, kept when they name an existing regular file
// and have a grant key. The paths are not made canonical. An empty working folder leaves relative arguments
// relative, so they are dropped.
std::vector<std::string> collect_launch_paths(const std::vector<std::string>& argv, std::string_view cwd);

// The script that hands path texts to the main window's page; it does nothing in a page without the handler.
std::string open_files_push_script(const std::vector<std::string>& paths);

// Appends the texts to the queue and returns true while the page is not ready; returns false and leaves the
// queue alone once it is, and the caller pushes them instead.
bool enqueue_if_not_ready(Launch&, const std::vector<std::string>& texts);

// The main window's page asks for its launch files: marks it ready and takes the whole queue.
std::vector<std::string> take_launch_queue(Launch&);

} // namespace quorvane_desktop::files
