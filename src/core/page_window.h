#pragma once

#include "platform/ui/webview_window.h"

#include <string>
#include <string_view>

namespace quorvane_desktop {

namespace platform {
class App;
}
struct ShellFlags;

inline constexpr platform::Size page_window_min_inner_size { 960, 600 };

// The builder every page window of the app starts from: the flags script, then the page bridge script, both for
// the main frame only, and the minimum inner size. The caller adds size and place, then builds.
platform::WebviewWindowBuilder build_page_window(
    platform::App& app, std::string label, std::string url, std::string title);
// The same with the flags at hand, for a window built before the states are registered.
platform::WebviewWindowBuilder build_page_window(
    std::string label, std::string url, std::string title, const ShellFlags& flags);

platform::WebviewWindowBuilder& add_bridge_script(platform::WebviewWindowBuilder& builder);

// The script that hands one JSON value to the page's handler, a global the bridge script defines; it does nothing
// in a page without that handler, so a push may go to any page window.
std::string page_push_script(std::string_view handler, std::string_view json_value);

} // namespace quorvane_desktop
