#include "files/delivery.h"

#include "files/grants.h"
#include "files/launch.h"
#include "platform/app.h"
#include "platform/json.h"
#include "platform/webview_window.h"
#include "windows/suite.h"

namespace quorvane_desktop::files {

void deliver_opened_files(platform::App& app, const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    Grants& grants = app.state<Grants>();
    for (const auto& path : paths)
        grant_opened_file(grants, path);

    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& path : paths)
        texts.push_back(platform::json::lossy_utf8(path));

    if (enqueue_if_not_ready(app.state<Launch>(), texts))
        return;
    if (auto main = app.window("main"))
        main->eval(open_files_push_script(texts));
}

void on_second_launch(platform::App& app, std::vector<std::string> argv, std::string cwd)
{
    deliver_opened_files(app, collect_launch_paths(argv, cwd));
    if (auto main = app.window("main")) {
        platform::post_to_main([main] {
            main->unminimize();
            main->focus();
        });
    }
}

std::string qv_launch_files(const std::string& label, windows::Suite& suite, Launch& launch)
{
    if (label == "main")
        return json_string_array(take_launch_queue(launch));
    std::vector<std::string> paths;
    {
        std::lock_guard lock(suite.pending_mutex);
        if (auto it = suite.pending_paths.find(label); it != suite.pending_paths.end()) {
            paths = std::move(it->second);
            suite.pending_paths.erase(it);
        }
    }
    return json_string_array(paths);
}

} // namespace quorvane_desktop::files
