#include "windows/launch_files.h"

#include "files/grants.h"
#include "files/launch.h"
#include "windows/suite.h"

namespace quorvane_desktop::windows {

std::string qv_launch_files(const std::string& label, Suite& suite, files::Launch& launch)
{
    if (label == "main")
        return files::json_string_array(files::take_launch_queue(launch));
    std::vector<std::string> paths;
    {
        std::lock_guard lock(suite.pending_mutex);
        if (auto it = suite.pending_paths.find(label); it != suite.pending_paths.end()) {
            paths = std::move(it->second);
            suite.pending_paths.erase(it);
        }
    }
    return files::json_string_array(paths);
}

} // namespace quorvane_desktop::windows
