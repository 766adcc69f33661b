#include "main/setup.h"

#include "account/account.h"
#include "config/app_config.h"
#include "control/control.h"
#include "files/delivery.h"
#include "files/grants.h"
#include "files/launch.h"
#include "main/core/page_window.h"
#include "main/core/shell_config.h"
#include "platform/app.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/read_file.h"
#include "platform/webview_window.h"
#include "protocol/site.h"
#include "updates/updates.h"
#include "windows/suite.h"

#include <cstdlib>
#include <system_error>

namespace quorvane_desktop {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<updates::Feed> feed_from(const ShellConfig& config)
{
    if (!config.updates || !config.updates->endpoint.starts_with("https://") || is_blank(config.updates->pubkey))
        return std::nullopt;
    return updates::Feed { config.updates->endpoint, config.updates->pubkey, config.updates->automatic };
}

std::optional<fs::path> in_data_dir(std::string_view name)
{
    auto data_dir = platform::paths::user_data_dir();
    if (!data_dir)
        return std::nullopt;
    return *data_dir / name;
}

} // namespace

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
    auto text = platform::read_regular_file(*config_dir / ".window-state.json");
    if (!text)
        return true;
    auto document = platform::json::parse_strict(*text);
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

Result<void> setup_shell(platform::App& app)
{
    const fs::path app_folder
        = resolve_app_folder(platform::paths::resource_dir(), std::getenv("QUORVANE_DESKTOP_ROOT"));

    // The settings file lies beside the app folder; an app folder without a parent has none.
    fs::path settings_path;
    if (app_folder.has_parent_path() && app_folder.parent_path() != app_folder)
        settings_path = app_folder.parent_path() / "shell.json";
    const ShellConfig config = settings_path.empty() ? ShellConfig {} : read_shell_config(settings_path);

    auto suite = std::make_shared<windows::Suite>();
    suite->root = app_folder;
    suite->places_path = in_data_dir("places.json");
    suite->enabled = config.suite;
    app.manage(suite);

    app.manage(std::make_shared<protocol::Site>(protocol::Site { app_folder, site_headers(config) }));
    app.manage(std::make_shared<control::Control>());
    app.manage<files::Grants>(files::build_grants_state(platform::paths::user_data_dir()));
    app.manage(std::make_shared<files::Launch>());
    app.manage(std::make_shared<ShellConfig>(config));

    auto account = std::make_shared<account::Account>();
    account->site = std::string(config::website_base);
    account->service = std::string(config::identifier);
    account->enabled = config.account != false;
    account->status = account->enabled ? "unknown" : "off";
    app.manage(account);

    app.manage(std::make_shared<ShellFlags>(make_shell_flags(config)));

    auto updates = std::make_shared<updates::Updates>();
    updates->feed = feed_from(config);
    updates->prefs_path = in_data_dir("updates.json");
    app.manage(updates);

    std::error_code cwd_error;
    fs::path cwd = fs::current_path(cwd_error);
    if (cwd_error)
        cwd.clear();
    files::deliver_opened_files(app, files::collect_launch_paths(app.arguments(), cwd.string()));

    const bool maximized = main_window_starts_maximized(platform::paths::user_config_dir());
    const std::string title = config.name.empty() ? std::string(config::product_name) : config.name;
    auto builder = build_page_window(app, "main", protocol::start_url("index.html"), title);
    builder.inner_size({ 1440, 900 }).maximized(maximized);
    auto window = builder.build(app);
    if (!window)
        return failure(window.error());
    return {};
}

} // namespace quorvane_desktop
