#pragma once

#include <string>

namespace quorvane_desktop {
namespace files {
class Launch;
}

namespace windows {

class Suite;

// The launch files for the calling window, as a JSON array: the queue of files from outside for "main", the paths
// an app window was opened with for any other label.
std::string qv_launch_files(const std::string& label, Suite& suite, files::Launch& launch);

} // namespace windows
} // namespace quorvane_desktop
