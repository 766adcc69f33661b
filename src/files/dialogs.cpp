/*
 * Decodes the dialog options that the page sends and runs native open, save and folder dialogs,
 * granting every path the person picks. Each command decodes its window, grants and options where
 * it is called, builds a FileDialog from the options, and waits for the pick inside a Waiting job;
 * a cancel answers null. Filters lose their leading dots, and a filter left with no extensions is
 * dropped. A download destination uses the callback form of the dialog and accepts or refuses the
 * request.
 */
#include "files/dialogs.h"

#include "files/file_access.h"
#include "files/grants.h"
#include "platform/json/json.h"

#include <array>

namespace quorvane_desktop {

namespace json = platform::json;

namespace {

// A null gives an empty optional; any other value must decode as a string.
Result<std::optional<std::string>> optional_text_of(const nlohmann::json& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    QV_TRY_ASSIGN(auto text, ArgDecoder<std::string>::decode(value));
    return std::optional<std::string>(std::move(text));
}

Result<std::vector<files::Filter>> filters_of(const nlohmann::json& value)
{
    // Each item must decode as a Filter, and the first item that fails ends the decode.
    if (!value.is_array())
        return failure(json::invalid_type(value, "a sequence"));
    std::vector<files::Filter> filters;
    for (const auto& item : value) {
        QV_TRY_ASSIGN(auto filter, ArgDecoder<files::Filter>::decode(item));
        filters.push_back(std::move(filter));
    }
    return filters;
}

} // namespace

Result<files::Filter> ArgDecoder<files::Filter>::decode(const nlohmann::json& value)
{
    using files::Filter;
    // By name the name comes first, whatever the order of the members.
    static constexpr RecordField<Filter> fields[] = {
        { "name", 0, true, read_member<&Filter::name> },
        { "extensions", 1, true, read_member<&Filter::extensions> },
    };
    return decode_record<Filter>(value, "Filter", fields, "struct Filter with 2 elements");
}

std::optional<std::string> ArgDecoder<files::Filter>::duplicate(const platform::json::Value& value)
{
    // Reports a key of a filter object that appears more than once.
    return repeated_field(value, { "name", "extensions" });
}

std::optional<std::string> ArgDecoder<files::DialogOpts>::duplicate(const platform::json::Value& value)
{
    // Looks for repeated keys in the options first, then in each filter. In the array form the
    // filters are element 1, as in the decode table, so [true, [...]] checks the second element.
    const platform::json::Value* filters = nullptr;
    if (value.is_object()) {
        if (auto repeated = repeated_field(value, { "multiple", "filters", "title", "defaultPath" }))
            return repeated;
        for (const auto& [name, member] : value.as_object()) {
            if (name == "filters")
                filters = &member;
        }
    } else if (value.is_array() && value.as_array().size() > 1) {
        filters = &value.as_array()[1];
    }
    // Filters that are not an array are left for decode to report.
    if (filters && filters->is_array()) {
        for (const auto& filter : filters->as_array()) {
            if (auto repeated = ArgDecoder<files::Filter>::duplicate(filter))
                return repeated;
        }
    }
    return std::nullopt;
}

Result<files::DialogOpts> ArgDecoder<files::DialogOpts>::decode(const nlohmann::json& value)
{
    using files::DialogOpts;
    // The entries are listed by name, and each index gives the position in the array form:
    // multiple 0, filters 1, title 2, defaultPath 3.
    static constexpr RecordField<DialogOpts> fields[] = {
        { "defaultPath", 3, false,
            [](DialogOpts& opts, const nlohmann::json& member) -> Result<void> {
                QV_TRY_ASSIGN(opts.default_path, optional_text_of(member));
                return {};
            } },
        { "filters", 1, false,
            [](DialogOpts& opts, const nlohmann::json& member) -> Result<void> {
                QV_TRY_ASSIGN(opts.filters, filters_of(member));
                return {};
            } },
        { "multiple", 0, false, read_member<&DialogOpts::multiple> },
        { "title", 2, false,
            [](DialogOpts& opts, const nlohmann::json& member) -> Result<void> {
                QV_TRY_ASSIGN(opts.title, optional_text_of(member));
                return {};
            } },
    };
    return decode_record<DialogOpts>(value, "DialogOpts", fields, "fewer elements in array");
}

namespace files {

namespace {

using platform::dialogs::FileDialog;

// The arguments every dialog command decodes, in their order.
struct DialogArgs {
    std::shared_ptr<platform::WebviewWindow> window;
    std::shared_ptr<Grants> grants;
    DialogOpts opts;
};

Result<DialogArgs> dialog_args(CommandContext& context)
{
    // The window, the grants and the options are read in that order; the first failure is
    // returned.
    QV_TRY_ASSIGN(auto window, context.window());
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    QV_TRY_ASSIGN(auto opts, context.arg<DialogOpts>("opts"));
    return DialogArgs { std::move(window), std::move(grants), std::move(opts) };
}

nlohmann::json path_text(const std::string& path)
{
    return platform::lossy_utf8(path);
}

// Waits for the person on the blocking pool, so that no worker is held; the grant comes before the answer, so the
// page can use the path at once.
template <class Pick> Result<Answer> wait_and_answer(Pick pick)
{
    // The pick runs inside the waiting job, and the JSON it returns becomes the answer.
    return Waiting([pick = std::move(pick)]() -> Result<Answer> { return Answer(pick()); });
}

Result<Answer> run_qv_open_dialog(CommandContext& context)
{
    QV_TRY_ASSIGN(auto args, dialog_args(context));
    FileDialog dialog = build_file_dialog(args.window, args.opts);
    return wait_and_answer([dialog = std::move(dialog), multiple = args.opts.multiple, grants = args.grants] {
        auto paths = dialog.pick(
            multiple ? platform::dialogs::FilePick::several_files : platform::dialogs::FilePick::one_file);
        // A cancel answers null; otherwise the answer is an array, even for a single file.
        if (!paths)
            return nlohmann::json(nullptr);
        nlohmann::json answer = nlohmann::json::array();
        for (const auto& path : *paths) {
            // Each path is granted before the answer is returned, so the page can use it at once.
            grant_opened_file(*grants, path);
            answer.push_back(path_text(path));
        }
        return answer;
    });
}

Result<Answer> run_qv_save_dialog(CommandContext& context)
{
    QV_TRY_ASSIGN(auto args, dialog_args(context));
    FileDialog dialog = build_file_dialog(args.window, args.opts);
    // The dialog starts in the suggested folder only when the path is absolute and already
    // granted; the name is suggested either way. For a granted "/home/u/a.txt", it starts in
    // "/home/u" with the name "a.txt", while "a.txt" alone only sets the name.
    if (args.opts.default_path && !args.opts.default_path->empty()) {
        const std::string& suggested = *args.opts.default_path;
        if (suggested.starts_with('/') && is_granted(*args.grants, suggested)) {
            if (auto folder = parent_folder(suggested))
                dialog.starting_folder(std::string(*folder));
        }
        if (auto name = file_name(suggested))
            dialog.suggested_name(platform::lossy_utf8(*name));
    }
    return wait_and_answer([dialog = std::move(dialog), grants = args.grants] {
        auto path = dialog.pick_save_path();
        if (!path)
            return nlohmann::json(nullptr);
        grant_file(*grants, *path);
        return path_text(*path);
    });
}

Result<Answer> run_qv_open_folder_dialog(CommandContext& context)
{
    QV_TRY_ASSIGN(auto args, dialog_args(context));
    FileDialog dialog = build_file_dialog(args.window, args.opts);
    return wait_and_answer([dialog = std::move(dialog), grants = args.grants] {
        auto folder = dialog.pick_folder();
        if (!folder)
            return nlohmann::json(nullptr);
        grant_folder(*grants, *folder);
        return path_text(*folder);
    });
}

constexpr std::array rows {
    CommandRow { "qv_open_dialog", CommandKind::async, run_qv_open_dialog },
    CommandRow { "qv_save_dialog", CommandKind::async, run_qv_save_dialog },
    CommandRow { "qv_open_folder_dialog", CommandKind::async, run_qv_open_folder_dialog },
};
// Checked at compile time by command_names_fit.
static_assert(command_names_fit(rows));

} // namespace

std::vector<platform::dialogs::FileFilter> dialog_filters(const std::vector<Filter>& filters)
{
    std::vector<platform::dialogs::FileFilter> shown;
    for (const auto& filter : filters) {
        platform::dialogs::FileFilter cleaned { filter.name, {} };
        for (const auto& extension : filter.extensions) {
            // Leading dots are removed, so ".txt" and "..md" become "txt" and "md", "tar.gz" stays
            // as it is, and "." is dropped.
            const auto start = extension.find_first_not_of('.');
            if (start != std::string::npos)
                cleaned.extensions.push_back(extension.substr(start));
        }
        // A filter with no extensions left is not shown at all.
        if (!cleaned.extensions.empty())
            shown.push_back(std::move(cleaned));
    }
    return shown;
}

FileDialog build_file_dialog(const std::shared_ptr<platform::WebviewWindow>& window, const DialogOpts& opts)
{
    FileDialog dialog;
    dialog.parent(window);
    for (auto& filter : dialog_filters(opts.filters))
        dialog.filter(std::move(filter));
    if (opts.title)
        dialog.title(*opts.title);
    return dialog;
}

std::span<const CommandRow> dialog_commands()
{
    return rows;
}

} // namespace files
} // namespace quorvane_desktop

namespace quorvane_desktop::files {

void ask_download_destination(platform::App& app, platform::DownloadRequest request)
{
    FileDialog dialog;
    dialog.title("Save");
    dialog.parent(request.window());
    const std::string proposed = request.proposed_destination();
    if (auto name = file_name(proposed))
        dialog.suggested_name(platform::lossy_utf8(*name));
    // An empty parent folder, as with a bare file name, leaves the dialog's own starting folder.
    if (auto folder = parent_folder(proposed); folder && !folder->empty())
        dialog.starting_folder(std::string(*folder));
    auto grants = app.try_state<Grants>();
    // If the Grants state is missing, this is reported through state_missing before the dialog is
    // shown.
    if (!grants)
        platform::App::state_missing(Grants::type_name);
    // The request moves into a shared pointer so that the dialog's callback can hold it.
    auto pending = std::make_shared<platform::DownloadRequest>(std::move(request));
    dialog.show(platform::dialogs::FilePick::save_path, [pending, grants](platform::dialogs::ChosenPaths paths) {
        if (!paths) {
            pending->refuse();
            return;
        }
        // A save pick is a single path, so the first entry is taken; the grant is handed to accept
        // as a callback rather than made here.
        const std::string chosen = paths->front();
        pending->accept(chosen, [grants, chosen] { grant_file(*grants, chosen); });
    });
}

} // namespace quorvane_desktop::files
