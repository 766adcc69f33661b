/*
 * Hands the files named at a launch to the main page. It grants them first, turns the paths into
 * lossy UTF-8 text, then either queues that text until the page is ready or pushes it at once
 * through a script run in the main window.
 */
#include "files/delivery.h"

#include "files/grants.h"
#include "files/launch.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"

namespace quorvane_desktop::files {

void deliver_opened_files(platform::App& app, const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    grant_opened_files(app.state<Grants>(), paths);

    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& path : paths)
        texts.push_back(platform::lossy_utf8(path));

    if (enqueue_if_not_ready(app.state<Launch>(), texts))
        return;
    if (auto main = app.window("main"))
        main->eval(open_files_push_script(texts));
}

void on_second_launch(platform::App& app, std::vector<std::string> argv, std::string cwd)
{
    deliver_opened_files(app, collect_launch_paths(argv, cwd));
    if (auto main = app.window("main")) {
        // Raising the window is posted to the main thread; the lambda holds its own copy of the
        // shared window pointer.
        platform::post_to_main([main] {
            main->unminimize();
            main->focus();
        });
    }
}

} // namespace quorvane_desktop::files
