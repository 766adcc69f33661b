/*
 * Decides what page windows may load and open. Each address is parsed with GLib's GUri. The app's
 * own scheme, its ".localhost" host over http(s), and blob, data and about documents stay in the
 * shell, and anything else goes to hand_to_system, which passes on only http, https, mailto and
 * tel. add_page_policies puts the navigation, new-window and title rules on a builder, and
 * open_page_window also routes downloads and lets scripts open windows. New windows become capped,
 * numbered popups without page commands, pulled back onto a monitor when they would open
 * off-screen.
 */
#include "windows/page_policies.h"

#include "files/dialogs.h"
#include "platform/ui/opener.h"
#include "platform/web/app.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <glib.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::windows {

namespace {

// Also names the loopback host: http(s) addresses count as in-app only on "quorvane.localhost".
constexpr std::string_view app_scheme = "quorvane";
constexpr std::int64_t least_overlap_across = 64;
constexpr std::int64_t least_overlap_down = 32;
constexpr platform::Size popup_default_size { 800, 600 };

// Atomic, so each popup label is unique even if requests come from several threads; numbers are
// never reused after a popup closes.
std::atomic<std::uint32_t> next_popup { 0 };

std::size_t open_popups(const platform::App& app)
{
    const auto windows = app.windows();
    // Null and closed windows do not count against the cap.
    return static_cast<std::size_t>(std::ranges::count_if(windows,
        [](const auto& window) { return window && !window->is_closed() && window->label().starts_with("popup-"); }));
}

struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host;
};

std::optional<ParsedUrl> parse_url(std::string_view url)
{
    // GUri wants a terminated string; an address with a NUL inside is no address.
    if (url.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(url);
    // G_URI_FLAGS_ENCODED keeps percent escapes as written; an address GUri cannot parse gives
    // none, which both callers treat as a refusal.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri)
        return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = g_uri_get_scheme(uri);
    // Addresses without an authority, such as "mailto:" or "data:", have no host and leave it
    // empty.
    if (const char* host = g_uri_get_host(uri))
        parsed.host = host;
    // The scheme and host are copied into std::string first because GUri owns the returned
    // pointers.
    g_uri_unref(uri);
    return parsed;
}

void hand_to_system(const std::string& url)
{
    if (may_hand_to_system(url))
        platform::open_url_in_background(url);
}

void place_popup(platform::App& app, platform::WebviewWindow& popup)
{
    auto position = popup.outer_position();
    auto size = popup.outer_size();
    if (!position || !size)
        return;
    std::optional<platform::Monitor> target;
    // The target is the monitor showing "main", or else the primary one; the popup moves only when
    // pull_onto_monitor gives a placement.
    if (auto main = app.window("main"))
        target = platform::current_monitor(*main);
    if (!target)
        target = platform::primary_monitor();
    const auto monitors = platform::monitors();
    if (auto placement = pull_onto_monitor(*position, *size, monitors, target)) {
        popup.set_outer_size(placement->size);
        popup.set_outer_position(placement->position);
    }
}

} // namespace

bool is_in_app_url(std::string_view url)
{
    auto parsed = parse_url(url);
    if (!parsed)
        return false;
    const std::string& scheme = parsed->scheme;
    if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == app_scheme)
        return true;
    if (scheme == "http" || scheme == "https")
        return parsed->host && *parsed->host == std::string(app_scheme) + ".localhost";
    return false;
}

bool may_hand_to_system(std::string_view url)
{
    auto parsed = parse_url(url);
    if (!parsed)
        return false;
    constexpr std::array schemes { "http", "https", "mailto", "tel" };
    return std::find(schemes.begin(), schemes.end(), parsed->scheme) != schemes.end();
}

const platform::Monitor* first_monitor_showing(
    std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::span<const platform::Monitor> monitors)
{
    for (const auto& monitor : monitors) {
        // The overlap is the shorter right edge minus the larger left edge, and it goes negative
        // when the two are apart. A monitor at x 0 and 1920 wide and a window at x 1900 and 800
        // wide give 1920 - 1900 = 20, below 64, so the window counts as off this monitor.
        const std::int64_t across = std::min<std::int64_t>(monitor.x + std::int64_t(monitor.width), x + w)
            - std::max<std::int64_t>(monitor.x, x);
        const std::int64_t down = std::min<std::int64_t>(monitor.y + std::int64_t(monitor.height), y + h)
            - std::max<std::int64_t>(monitor.y, y);
        if (across >= least_overlap_across && down >= least_overlap_down)
            return &monitor;
    }
    return nullptr;
}

bool overlaps_a_monitor(platform::Position position, platform::Size size, std::span<const platform::Monitor> monitors)
{
    return first_monitor_showing(position.x, position.y, size.width, size.height, monitors) != nullptr;
}

std::optional<Placement> pull_onto_monitor(platform::Position position, platform::Size size,
    std::span<const platform::Monitor> monitors, const std::optional<platform::Monitor>& target)
{
    // Nothing to do when the popup already shows somewhere, or when there is no monitor to pull it
    // onto.
    if (overlaps_a_monitor(position, size, monitors) || !target)
        return std::nullopt;
    // Size is cut to the target, then centred: an 800-wide popup on a 1920-wide target sits at
    // target x + 560, and a 2500-wide one becomes 1920 wide at target x.
    const std::int64_t width = std::clamp<std::int64_t>(size.width, 0, target->width);
    const std::int64_t height = std::clamp<std::int64_t>(size.height, 0, target->height);
    return Placement {
        { int(target->x + (std::int64_t(target->width) - width) / 2),
            int(target->y + (std::int64_t(target->height) - height) / 2) },
        { int(width), int(height) },
    };
}

bool on_navigation(const std::string& url)
{
    // true lets the window load the address; false cancels it after the address has been offered
    // to the system.
    if (is_in_app_url(url))
        return true;
    hand_to_system(url);
    return false;
}

std::shared_ptr<platform::WebviewWindow> on_new_window_request(
    platform::App& app, const std::string& initial_title, const std::string& url, WebKitWebView* opener)
{
    if (!is_in_app_url(url)) {
        hand_to_system(url);
        return nullptr;
    }
    // Each popup is a whole page with its own memory; a page opening them in a loop would take the machine's.
    if (open_popups(app) >= most_open_popups) {
        // The refusal is only logged; the page just gets no window.
        std::fprintf(stderr, "a page asked for more than %zu open popups; the request was refused\n", most_open_popups);
        return nullptr;
    }
    // The number is taken only after the cap check passes.
    const std::uint32_t number = next_popup.fetch_add(1);
    platform::WebviewWindowBuilder builder("popup-" + std::to_string(number), url);
    // A popup speaks for nobody: it gets no page commands and no scripts of the app. It keeps the navigation rule,
    // so that an outside page never loads inside the shell.
    builder.title(initial_title)
        .inner_size(popup_default_size)
        .related_view(opener)
        .page_commands(false)
        .on_download(
            [&app](platform::DownloadRequest request) { files::ask_download_destination(app, std::move(request)); })
        .on_title_changed(follow_page_title)
        .on_navigation(on_navigation)
        .on_placement(
            [&app](platform::WebviewWindow& popup, const platform::WindowFeatures&) { place_popup(app, popup); });
    auto popup = app.open_window(builder);
    // A popup that fails to open still spends its number, and the page gets null, as for a
    // refusal.
    if (!popup)
        return nullptr;
    return *popup;
}

void follow_page_title(platform::WebviewWindow& window, const std::string& title)
{
    // An empty title keeps the one the window already has, such as the initial title.
    if (!title.empty())
        window.set_title(title);
}

void allow_script_windows(WebKitWebView* view)
{
    if (!view)
        return;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!settings)
        return;
    // Without this, WebKit would hold back script window.open calls that come without a click, and
    // they would never reach on_new_window_request.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
}

platform::WebviewWindowBuilder& add_page_policies(
    platform::WebviewWindowBuilder& builder, platform::App& app, std::string initial_title)
{
    return builder.on_navigation(on_navigation)
        .on_new_window([&app, initial_title = std::move(initial_title)](const std::string& url, WebKitWebView* opener) {
            return on_new_window_request(app, initial_title, url, opener);
        })
        .on_title_changed(follow_page_title);
}

Result<std::shared_ptr<platform::WebviewWindow>> open_page_window(
    platform::App& app, platform::WebviewWindowBuilder& builder, std::string initial_title)
{
    // Set here as well as in the popup builder, so main, app and popup windows all ask where to
    // save a download.
    builder.on_download(
        [&app](platform::DownloadRequest request) { files::ask_download_destination(app, std::move(request)); });
    add_page_policies(builder, app, std::move(initial_title));
    QV_TRY_ASSIGN(auto window, app.open_window(builder));
    // Done on the opened window's view, since the settings belong to the web view and not to the
    // builder.
    allow_script_windows(window->web_view());
    return window;
}

} // namespace quorvane_desktop::windows
