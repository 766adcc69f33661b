/*
 * Opens, lists and reports the hub's app windows. The hub window "main" asks for an app:
 * check_open vets the request, then open_app_window takes a number from the Suite and builds the
 * label "app-{id}-{number}". It hands any granted paths to the Suite under that label, sizes the
 * window from the app's stored place or a default, and follows the window's events. Those events
 * keep and save the place in the Suite, release the held paths when the window is destroyed, and
 * push "opened", "closed" and "focus" notices to the hub page. app_id_of_label turns a label back
 * into its app, so list_windows can tell hub and app windows from popups and the rest.
 */
#include "windows/app_windows.h"

#include "core/page_window.h"
#include "files/dialogs.h"
#include "files/grants.h"
#include "platform/json/json.h"
#include "platform/threads/main_thread.h"
#include "platform/ui/monitors.h"
#include "platform/ui/webview_window.h"
#include "protocol/site.h"
#include "windows/page_policies.h"
#include "windows/places.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quorvane_desktop {

namespace json = platform::json;

Result<windows::OpenArgs> ArgDecoder<windows::OpenArgs>::decode(const nlohmann::json& value)
{
    using windows::OpenArgs;
    // Only "app" is marked required; "paths" and "search" keep their defaults when absent. The
    // numbers 0 to 2 give each field's place, and the last argument is the message decode_record
    // is handed for a short array.
    static constexpr RecordField<OpenArgs> fields[] = {
        { "app", 0, true, read_member<&OpenArgs::app> },
        { "paths", 1, false, read_member<&OpenArgs::paths> },
        { "search", 2, false, read_member<&OpenArgs::search> },
    };
    return decode_record<OpenArgs>(value, "OpenArgs", fields, "fewer elements in array");
}

std::optional<std::string> ArgDecoder<windows::OpenArgs>::duplicate(const platform::json::Value& value)
{
    // The same three keys decode reads, so a repeated key is reported instead of one copy silently
    // winning.
    return repeated_field(value, { "app", "paths", "search" });
}

namespace windows {

namespace {

// Every app window label starts with this; app_id_of_label, open_app_window and close_window_later
// all test or build it.
constexpr std::string_view app_label_prefix = "app-";
constexpr std::size_t longest_app_id = 32;
constexpr std::size_t longest_search = 512;
// Used only when no stored place is on screen, and the window then opens maximized.
constexpr platform::Size default_inner_size { 1440, 900 };
// X measures windows in 16 bits; a remembered size beyond it is no size a window can take.
constexpr std::uint32_t largest_window_side = 32767;

// The app's page, relative to the app folder.
std::string page_path_of(std::string_view app)
{
    // For "notes" this gives "apps/notes/index.html"; check_open puts "/" in front for the file
    // lookup, and open_app_window hands it to start_url as it is.
    std::string path = "apps/";
    path.append(app).append("/index.html");
    return path;
}

// The window's place, kept in memory at each move and written down when it closes.
void follow_app_window(
    platform::App& app, const std::shared_ptr<Suite>& suite, platform::WebviewWindow& window, const std::string& app_id)
{
    // suite and app_id are copied into the handler so they live as long as the window; app is
    // taken by reference. A move only keeps the place in memory, and a close request writes it.
    window.on_window_event([&app, suite, app_id](platform::WebviewWindow& window, platform::WindowEvent event) {
        switch (event) {
        case platform::WindowEvent::moved_or_resized:
            if (auto place = window_place(window))
                keep_place(*suite, app_id, *place);
            break;
        case platform::WindowEvent::close_requested:
            if (auto place = window_place(window))
                save_place(*suite, app_id, *place);
            break;
        case platform::WindowEvent::destroyed: {
            // The place last stored for the app, which may come from another of its windows.
            if (auto last = stored_place(*suite, app_id))
                save_place(*suite, app_id, *last);
            // Held paths are keyed by label, so each window releases only its own.
            suite->drop_paths(window.label());
            notify_hub(app, "closed", window.label());
            break;
        }
        case platform::WindowEvent::focus_gained:
            notify_hub(app, "focus", window.label());
            break;
        }
    });
}

} // namespace

// "main" maps to the hub id; otherwise the id is everything between "app-" and the last dash,
// returned without an is_app_id check. "app-notes-7" gives "notes", "app-my-app-3" gives "my-app",
// and "app-notes-" or "popup-2" give none.
std::optional<std::string> app_id_of_label(std::string_view label)
{
    if (label == "main")
        return std::string(hub_app_id);
    if (!label.starts_with(app_label_prefix))
        return std::nullopt;
    const std::string_view rest = label.substr(app_label_prefix.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    std::string_view number = rest.substr(dash + 1);
    // from_chars takes no sign, so one leading '+' is dropped first: "app-x-+5" gives "x".
    if (number.starts_with('+'))
        number.remove_prefix(1);
    if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    // A number above 4294967295 fails here as out of range, so "app-x-99999999999" gives none.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return std::string(rest.substr(0, dash));
}

bool is_app_id(std::string_view app)
{
    // The hub's id is refused even though it would otherwise pass the character test.
    return !app.empty() && app.size() <= longest_app_id && app != hub_app_id
        && std::ranges::all_of(app, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool is_search(std::string_view search)
{
    if (search.empty())
        return true;
    // Every byte, the '?' included, must lie in 0x21 to 0x7e, which excludes spaces, control bytes
    // and non-ASCII: "?a=1" passes, while "a=1", "?a b" and "?a#b" fail.
    return search.size() <= longest_search && search.front() == '?'
        && std::ranges::all_of(search, [](char c) { return c >= 0x21 && c <= 0x7e && c != '#' && c != '\\'; });
}

Result<void> check_open(const Suite& suite, std::string_view caller, const OpenArgs& args, const files::Grants& grants)
{
    if (!suite.is_suite())
        return failure("off: not the suite");
    if (caller != "main")
        return failure("not_allowed: only the hub opens windows");
    if (!is_app_id(args.app))
        return failure("unknown app");
    // A well-formed id whose index.html does not resolve under the suite root is refused, and the
    // message names the id.
    if (!protocol::resolve_site_file(suite.root(), std::string(1, '/').append(page_path_of(args.app))))
        return failure("unknown app " + args.app);
    if (!is_search(args.search))
        return failure("bad search");
    for (const auto& path : args.paths) {
        if (!files::is_granted(grants, path))
            return failure("not_allowed: " + path);
    }
    return {};
}

void sort_window_list(std::vector<ListedWindow>& windows)
{
    std::ranges::sort(windows, [](const ListedWindow& a, const ListedWindow& b) {
        // false sorts before true, so "main" comes first; the rest compare as string_views, byte
        // by byte.
        return std::pair(a.id != "main", std::string_view(a.id)) < std::pair(b.id != "main", std::string_view(b.id));
    });
}

std::string window_list_json(const std::vector<ListedWindow>& windows)
{
    std::string text = "[";
    for (const auto& window : windows) {
        // A size above 1 means an entry is already written, so commas fall only between entries;
        // an empty list gives "[]".
        if (text.size() > 1)
            text += ',';
        text += "{\"id\":" + platform::json_quote(window.id) + ",\"app\":" + platform::json_quote(window.app)
            + ",\"title\":" + platform::json_quote(window.title) + ",\"focused\":" + (window.focused ? "true" : "false")
            + "}";
    }
    return text + "]";
}

std::string window_event_json(std::string_view type, std::string_view label)
{
    return "{\"id\":" + platform::json_quote(label) + ",\"type\":" + platform::json_quote(type) + "}";
}

Result<std::string> open_app_window(
    platform::App& app, const std::shared_ptr<Suite>& suite, std::string_view caller, const OpenArgs& args)
{
    auto& grants = app.state<files::Grants>();
    QV_TRY(check_open(*suite, caller, args, grants));

    // Spent whether or not the window comes up.
    const std::uint32_t number = suite->take_number();
    // "notes" with number 7 gives "app-notes-7", which app_id_of_label maps back to "notes".
    const std::string label = std::string(app_label_prefix) + args.app + "-" + std::to_string(number);
    // Grants are refreshed and the paths held under the label before the window opens, so its page
    // can take them at once; a failed open drops them again below.
    if (!args.paths.empty()) {
        for (const auto& path : args.paths)
            files::refresh_file_grant(grants, path);
        suite->hold_paths(label, args.paths);
    }

    const std::string url = protocol::start_url(page_path_of(args.app)) + args.search;
    const std::vector<platform::Monitor> monitors = platform::monitors();
    // A stored place that place_if_on_screen rejects for the current monitors counts as none, and
    // the default maximized size is used instead.
    const std::optional<Place> place = place_if_on_screen(stored_place(*suite, args.app), monitors);

    auto builder = build_page_window(app, label, url, args.app);
    if (place) {
        // Clamps a stored length between the page window's minimum and largest_window_side: a
        // remembered width of 50000 opens at 32767.
        auto side = [](std::uint32_t length, int least) {
            return int(std::clamp<std::uint32_t>(length, std::uint32_t(least), largest_window_side));
        };
        builder
            .inner_size(
                { side(place->w, page_window_min_inner_size.width), side(place->h, page_window_min_inner_size.height) })
            .position(logical_position(*place, monitors))
            .maximized(place->maximized);
    } else {
        builder.inner_size(default_inner_size).maximized(true);
    }
    auto window = open_page_window(app, builder, args.app);
    if (!window) {
        suite->drop_paths(label);
        return failure(window.error());
    }
    // The events are followed only once the window exists, and the hub hears "opened" after that.
    follow_app_window(app, suite, **window, args.app);
    notify_hub(app, "opened", label);
    return label;
}

std::vector<ListedWindow> list_windows(platform::App& app)
{
    std::vector<ListedWindow> listed;
    for (const auto& window : app.windows()) {
        auto app_id = app_id_of_label(window->label());
        // Labels that map to no app, such as popups and "account", are left out, and so are closed
        // windows.
        if (!app_id || window->is_closed())
            continue;
        listed.push_back({ window->label(), std::move(*app_id), window->title(), window->is_active() });
    }
    sort_window_list(listed);
    return listed;
}

Result<void> bring_to_front(platform::WebviewWindow& window)
{
    if (window.is_closed())
        return failure("the window is closed");
    // Unminimized and shown before focus is asked, because a minimized or hidden window may not
    // take focus.
    window.unminimize();
    window.show();
    window.focus();
    return {};
}

void notify_hub(platform::App& app, std::string_view type, std::string_view label)
{
    // The notice goes to the hub page through page_push_script under "__qvDesktopWindows", in the
    // shape window_event_json gives.
    if (auto hub = app.window("main"))
        hub->eval_now(page_push_script("__qvDesktopWindows", window_event_json(type, label)));
}

void close_window_later(platform::WebviewWindow& caller)
{
    // Any other caller, "main" included, is ignored without an error.
    if (caller.label() != "account" && !caller.label().starts_with(app_label_prefix))
        return;
    // Posted to the main thread so the close comes after the command has answered; the weak
    // pointer makes it do nothing if the window is already gone by then.
    platform::post_to_main([weak = caller.weak_from_this()] {
        if (auto window = weak.lock())
            window->close();
    });
}

} // namespace windows
} // namespace quorvane_desktop
