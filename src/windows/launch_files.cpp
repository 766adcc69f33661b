/*
 * Answers the calling window's launch files as a JSON array: the outside launch queue for "main",
 * and the paths the Suite holds under the label for any other window.
 */
#include "windows/launch_files.h"

#include "files/grants.h"
#include "files/launch.h"
#include "windows/suite.h"

namespace quorvane_desktop::windows {

std::string qv_launch_files(const std::string& label, Suite& suite, files::Launch& launch)
{
    if (label == "main")
        return files::json_string_array(files::take_launch_queue(launch));
    return files::json_string_array(suite.take_paths(label));
}

} // namespace quorvane_desktop::windows
