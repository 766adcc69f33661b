#pragma once

#include "core/command.h"
#include "platform/ui/dialogs.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane_desktop::files {

// One file-type filter as the page sends it.
struct Filter {
    std::string name;
    std::vector<std::string> extensions; // with or without leading dots

    bool operator==(const Filter&) const = default;
};

// The "opts" argument of the three dialog commands; every member is optional.
struct DialogOpts {
    bool multiple = false;
    std::vector<Filter> filters;
    std::optional<std::string> title;
    std::optional<std::string> default_path; // "defaultPath"

    bool operator==(const DialogOpts&) const = default;
};

// The filters as the dialog shows them: leading dots stripped, empty extensions dropped, and a filter left without
// extensions dropped.
std::vector<platform::dialogs::FileFilter> dialog_filters(const std::vector<Filter>& filters);

// The dialog for the calling window with the page's filters and title (an empty title too).
platform::dialogs::FileDialog build_file_dialog(
    const std::shared_ptr<platform::WebviewWindow>& window, const DialogOpts& opts);

// The page commands of the three file dialogs.
std::span<const CommandRow> dialog_commands();

} // namespace quorvane_desktop::files

namespace quorvane_desktop {

// Read from an object of the members, or from an array of them in the order name, extensions.
template <> struct ArgDecoder<files::Filter> {
    static Result<files::Filter> decode(const nlohmann::json& value);
    static std::optional<std::string> duplicate(const platform::json::Value& value);
};

// Read from an object of the members, or from an array of them in the order multiple, filters, title, defaultPath.
template <> struct ArgDecoder<files::DialogOpts> {
    static Result<files::DialogOpts> decode(const nlohmann::json& value);
    // Also looks into each filter.
    static std::optional<std::string> duplicate(const platform::json::Value& value);
};

} // namespace quorvane_desktop

namespace quorvane_desktop::files {

// Asks the person where a page's download goes: a save dialog titled "Save" with the suggested name, starting in
// the folder the download would go to. The chosen file is granted and becomes the destination; a cancel refuses
// the download. The dialog leaves the main loop running, so other windows and a second download go on.
void ask_download_destination(platform::App& app, platform::DownloadRequest request);

} // namespace quorvane_desktop::files
