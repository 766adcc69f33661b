#pragma once

#include "platform/base/result.h"
#include "platform/ui/monitors.h"
#include "platform/ui/webview_window.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvane_desktop {

namespace platform {
class App;
}

namespace windows {

// True for addresses of the hosted app: its own scheme, http(s) on its loopback host with any port, and the blob,
// data and about documents it makes itself. Everything else belongs to the system browser.
bool is_in_app_url(std::string_view url);

// Whether an outside address may be handed to the desktop at all: web and mail addresses and phone numbers, never
// files or the schemes of local programs.
bool may_hand_to_system(std::string_view url);

// The first monitor on which the rectangle shows at least 64 pixels across and 32 down, or null. Wide integers, so
// that absurd places and sizes compare as far away instead of wrapping round.
const platform::Monitor* first_monitor_showing(
    std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::span<const platform::Monitor> monitors);
// True when the rectangle shows at least 64 pixels across and 32 down on one of the monitors.
bool overlaps_a_monitor(platform::Position position, platform::Size size, std::span<const platform::Monitor> monitors);

struct Placement {
    platform::Position position;
    platform::Size size;
};

// Where a popup that shows on no monitor goes: centred on target and no larger than it. None when it may stay.
std::optional<Placement> pull_onto_monitor(platform::Position position, platform::Size size,
    std::span<const platform::Monitor> monitors, const std::optional<platform::Monitor>& target);

// The navigation rule: in-app addresses load in the window, any other goes to the system browser instead.
bool on_navigation(const std::string& url);

// The new-window rule: an in-app address opens as a popup "popup-N" titled initial_title until its page names
// itself; any other goes to the system browser and nothing opens. While most_open_popups popups are open, a request
// is refused (and takes no number). Returns the popup or null.
inline constexpr std::size_t most_open_popups = 20;
std::shared_ptr<platform::WebviewWindow> on_new_window_request(
    platform::App& app, const std::string& initial_title, const std::string& url, WebKitWebView* opener);

// The title rule: the window takes the page's title, unless the page has none.
void follow_page_title(platform::WebviewWindow& window, const std::string& title);

// Lets page scripts open windows without a click, so that their requests reach the new-window rule.
void allow_script_windows(WebKitWebView* view);

// Adds the navigation, new-window and title rules to a page window's builder.
platform::WebviewWindowBuilder& add_page_policies(
    platform::WebviewWindowBuilder& builder, platform::App& app, std::string initial_title);

// Opens a page window from a builder of build_page_window: downloads ask the person where to save, the navigation,
// new-window and title rules apply, and page scripts may open windows. The main window and the app windows all
// open this way.
Result<std::shared_ptr<platform::WebviewWindow>> open_page_window(
    platform::App& app, platform::WebviewWindowBuilder& builder, std::string initial_title);

} // namespace windows
} // namespace quorvane_desktop
