#include "account/account_window.h"

#include "core/page_window.h"
#include "core/shell_config.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "protocol/site.h"

namespace quorvane_desktop::account {

namespace {

constexpr platform::Size account_window_size { 460, 520 };

} // namespace

Result<void> qv_account_window(platform::App& app, Account& account)
{
    const AccountSettings settings = account.settings();
    if (!settings.enabled)
        return failure("off: this build has no sign-in");
    if (auto open = app.window(account_window_label); open && !open->is_closed()) {
        open->unminimize();
        open->focus();
        return {};
    }
    // The sign-in page talks only to the account commands; it gets the page scripts and none of the page windows'
    // handlers, so its few links and downloads follow the engine's own rules.
    platform::WebviewWindowBuilder builder(std::string(account_window_label),
        protocol::start_url(std::string_view(protocol::account_page_path).substr(1)));
    builder.title("Sign in to " + website_host(settings.site));
    builder.main_frame_script(app.state<ShellFlags>().script);
    add_bridge_script(builder);
    builder.inner_size(account_window_size).resizable(false).centered(true);
    if (auto main = app.window("main"); main && !main->is_closed())
        builder.transient_for(std::move(main));
    QV_TRY(app.open_window(builder));
    return {};
}

} // namespace quorvane_desktop::account
