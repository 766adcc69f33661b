#include "main/setup.h"

#include "account/module.h"
#include "config/app_config.h"
#include "control/module.h"
#include "core/shell_config.h"
#include "files/delivery.h"
#include "files/launch.h"
#include "files/module.h"
#include "platform/base/startup_trace.h"
#include "platform/fs/own_file.h"
#include "platform/fs/paths.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "protocol/module.h"
#include "protocol/site.h"
#include "updates/module.h"
#include "windows/main_window.h"
#include "windows/module.h"

#include <cstdlib>
#include <system_error>

namespace quorvane_desktop {

namespace fs = std::filesystem;

fs::path settings_file_for(const fs::path& app_folder)
{
    if (app_folder.empty())
        return {};
    // The folder's parent as the file system sees it: "root/app/", "root/app/." and a relative "app" all name
    // the folder app, whose parent holds the settings.
    std::error_code error;
    fs::path folder = fs::absolute(app_folder, error);
    if (error)
        return {};
    folder = folder.lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    if (!folder.has_parent_path() || folder.parent_path() == folder)
        return {};
    return folder.parent_path() / "shell.json";
}

fs::path resolve_app_folder(const std::optional<fs::path>& resource_dir, const char* desktop_root_env)
{
    fs::path candidate = resource_dir ? *resource_dir / "app" : fs::path();
    std::error_code error;
    if (fs::is_regular_file(candidate / "index.html", error))
        return candidate;
    if (desktop_root_env)
        return fs::path(desktop_root_env);
    return candidate;
}

bool main_window_starts_maximized(const std::optional<fs::path>& config_dir)
{
    if (!config_dir)
        return true;
    const auto document = platform::read_own_json(*config_dir / ".window-state.json");
    if (!document || !document->is_object())
        return true;
    for (const auto& [key, value] : document->as_object()) {
        if (key == "main")
            return false;
    }
    return true;
}

std::shared_ptr<platform::WebviewWindow> main_window(platform::App& app)
{
    return app.window("main");
}

Result<void> setup_shell(platform::App& app, const ShellSeams& seams)
{
    const fs::path app_folder
        = resolve_app_folder(platform::paths::resource_dir(), std::getenv("QUORVANE_DESKTOP_ROOT"));
    const fs::path settings_path = settings_file_for(app_folder);
    const ShellConfig config = settings_path.empty() ? ShellConfig {} : read_shell_config(settings_path);

    platform::trace_startup("settings read");

    // The main window goes first: its web view has WebKit spawn its network and web processes, which start up
    // while the states below are set up. Nothing of the page runs before setup returns to the loop, so the page
    // finds every state in place, registered in the same order as ever.
    auto flags = std::make_shared<ShellFlags>(make_shell_flags(config));
    const bool maximized = main_window_starts_maximized(platform::paths::user_config_dir());
    const std::string title = config.name.empty() ? std::string(config::product_name) : config.name;
    QV_TRY_ASSIGN(auto window, windows::open_main_window(app, title, maximized, *flags));
    platform::trace_startup("window opened");

    // Each module registers its own states; the order is the order of the states, which decides when each reads
    // its file.
    const SetupInputs inputs { app_folder, config, seams };
    windows::install(app, inputs);
    protocol::install(app, inputs);
    control::install(app, inputs);
    files::install(app, inputs);
    app.manage(std::make_shared<ShellConfig>(config));
    account::install(app, inputs);
    app.manage(std::move(flags));
    updates::install(app, inputs);
    platform::trace_startup("states installed");

    std::error_code cwd_error;
    fs::path cwd = fs::current_path(cwd_error);
    if (cwd_error)
        cwd.clear();
    files::deliver_opened_files(app, files::collect_launch_paths(app.arguments(), cwd.string()));
    windows::attach_main_window_events(app, *window);
    platform::trace_startup("setup done");
    updates::main_window_opened(app);
    return {};
}

} // namespace quorvane_desktop
