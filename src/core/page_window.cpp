/*
 * Builds the common starting point for the app's page windows: a webview builder that carries the
 * shell flags script, then the page bridge script, then the minimum inner size. It also builds the
 * small script that pushes a JSON value into a page.
 */
#include "core/page_window.h"

#include "core/shell_config.h"
#include "pages/pages.h"
#include "platform/web/app.h"

namespace quorvane_desktop {

platform::WebviewWindowBuilder& add_bridge_script(platform::WebviewWindowBuilder& builder)
{
    return builder.main_frame_script(std::string(pages::bridge_js()));
}

platform::WebviewWindowBuilder build_page_window(
    platform::App& app, std::string label, std::string url, std::string title)
{
    // Reads the ShellFlags state from the app, so this overload can only be used once the states
    // are registered.
    return build_page_window(std::move(label), std::move(url), std::move(title), app.state<ShellFlags>());
}

platform::WebviewWindowBuilder build_page_window(
    std::string label, std::string url, std::string title, const ShellFlags& flags)
{
    platform::WebviewWindowBuilder builder(std::move(label), std::move(url));
    builder.title(std::move(title));
    builder.main_frame_script(flags.script);
    add_bridge_script(builder);
    builder.min_inner_size(page_window_min_inner_size);
    return builder;
}

std::string page_push_script(std::string_view handler, std::string_view json_value)
{
    std::string script = "window.";
    // For handler "onOpen" and value [1], this gives "window.onOpen&&window.onOpen([1])". The &&
    // skips the call when the handler is not defined. The value is pasted in as is, so it must
    // already be JSON text.
    script.append(handler).append("&&window.").append(handler).append("(").append(json_value).append(")");
    return script;
}

} // namespace quorvane_desktop
