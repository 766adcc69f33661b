/*
 * Turns command-line arguments into launch file paths and holds the launch queue.
 * collect_launch_paths keeps arguments that give keyed paths to existing regular files.
 * enqueue_if_not_ready and take_launch_queue share Launch's lock, so files arriving before the
 * page asks are queued and later ones are pushed instead.
 */
#include "files/launch.h"

#include "core/page_window.h"
#include "files/grants.h"
#include "platform/json/json.h"

#include <sys/stat.h>
#include <utility>

namespace quorvane_desktop::files {

namespace json = platform::json;

namespace {

// With cwd "/home/u", "a.qvsheets" becomes "/home/u/a.qvsheets"; a "/" is added only when the
// folder lacks one.
std::string launch_path(const std::string& argument, std::string_view cwd)
{
    if (argument.starts_with('/') || cwd.empty())
        return argument;
    std::string path(cwd);
    if (!path.ends_with('/'))
        path += '/';
    return path + argument;
}

bool is_regular_file(const std::string& path)
{
    struct stat info { };
    // stat follows links, so a link to a regular file is kept.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::vector<std::string> collect_launch_paths(const std::vector<std::string>& argv, std::string_view cwd)
{
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        if (argument.starts_with('-') || !platform::is_valid_utf8(argument))
            continue;
        std::string path = launch_path(argument, cwd);
        if (normalize_grant_path(path) && is_regular_file(path))
            paths.push_back(std::move(path));
    }
    return paths;
}

std::string open_files_push_script(const std::vector<std::string>& paths)
{
    return page_push_script("__qvDesktopOpen", json_string_array(paths));
}

bool Launch::ready() const
{
    const std::lock_guard lock(m_mutex);
    return m_ready;
}

bool enqueue_if_not_ready(Launch& launch, const std::vector<std::string>& texts)
{
    const std::lock_guard lock(launch.m_mutex);
    if (launch.m_ready)
        return false;
    launch.m_queue.insert(launch.m_queue.end(), texts.begin(), texts.end());
    return true;
}

std::vector<std::string> take_launch_queue(Launch& launch)
{
    const std::lock_guard lock(launch.m_mutex);
    // Ready is set in the same locked step that empties the queue, so a later enqueue returns
    // false rather than queueing a file nobody takes.
    launch.m_ready = true;
    return std::exchange(launch.m_queue, {});
}

} // namespace quorvane_desktop::files
