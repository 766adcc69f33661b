#pragma once

#include "core/command.h"
#include "platform/base/result.h"
#include "windows/suite.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop {

namespace files {
class Grants;
}

namespace windows {

// The hub's own app id: the app of the window "main".
inline constexpr std::string_view hub_app_id = "vantry";

// What the hub asks to open: an app, the granted paths its window is handed, and a query for its page.
struct OpenArgs {
    std::string app;
    std::vector<std::string> paths;
    std::string search;
};

// The app id a window label stands for: "vantry" for "main", the id of "app-{id}-{number}", none for the rest.
std::optional<std::string> app_id_of_label(std::string_view label);

// 1 to 32 of a-z and 0-9, and not the hub.
bool is_app_id(std::string_view app);
// Empty, or "?" and then printable ASCII without blanks, "#" and "\", 512 bytes at most.
bool is_search(std::string_view search);

// Everything qv_windows_open checks before it takes a window number, in its order; the first refusal wins.
Result<void> check_open(const Suite& suite, std::string_view caller, const OpenArgs& args, const files::Grants& grants);

// One entry of the window list.
struct ListedWindow {
    std::string id;
    std::string app;
    std::string title;
    bool focused = false;
};

// "main" first, then the app windows by label, byte by byte.
void sort_window_list(std::vector<ListedWindow>& windows);
std::string window_list_json(const std::vector<ListedWindow>& windows);

// {"id":label,"type":type}, as the hub page's listener gets it.
std::string window_event_json(std::string_view type, std::string_view label);

// Opens an app window for the hub and answers its label.
Result<std::string> open_app_window(
    platform::App& app, const std::shared_ptr<Suite>& suite, std::string_view caller, const OpenArgs& args);
// Every open hub and app window, sorted.
std::vector<ListedWindow> list_windows(platform::App& app);

// Unminimizes, shows and focuses the window; the text of a focus error, or none.
Result<void> bring_to_front(platform::WebviewWindow& window);

// Tells the hub page's listener what happened to an app window; nothing when there is no hub.
void notify_hub(platform::App& app, std::string_view type, std::string_view label);

// Closes the caller after the command has answered, when it may close itself: the sign-in window and app windows.
void close_window_later(platform::WebviewWindow& caller);

} // namespace windows

template <> struct ArgDecoder<windows::OpenArgs> {
    static Result<windows::OpenArgs> decode(const nlohmann::json& value);
    static std::optional<std::string> duplicate(const platform::json::Value& value);
};

} // namespace quorvane_desktop
