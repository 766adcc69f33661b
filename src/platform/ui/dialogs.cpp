/*
 * Shows GTK native file choosers and message dialogs whose answers come back later, from the main
 * loop, through callbacks. Each open dialog is a heap object registered in a static set. It
 * answers once through finish(), which unregisters it, disconnects its signals, destroys the
 * toolkit dialog, deletes itself and only then calls the completion. close_all() drains those
 * sets, so every pending completion gets called at shutdown. FileDialog only collects settings:
 * show() builds a chooser from them, and the pick calls run show() on the main thread through
 * wait_for_main while the caller blocks.
 */
#include "platform/ui/dialogs.h"

#include "platform/base/gobject.h"
#include "platform/ui/webview_window.h"

#include <gtk/gtk.h>
#include <set>

namespace quorvane_desktop::platform::dialogs {

namespace {

// One dialog on screen. It answers once: on the person's response, when its parent window goes, or at close_all().
class OpenDialog {
public:
    OpenDialog(GtkFileChooserNative* native, std::function<void(ChosenPaths)> done)
        : m_native(GRef<GtkFileChooserNative>::adopt(native))
        , m_done(std::move(done))
    {
    }

    // Function-local static, built on first use; it holds every dialog that has started and not
    // yet finished, so close_all can reach each one.
    static std::set<OpenDialog*>& all()
    {
        static std::set<OpenDialog*> open;
        return open;
    }

    void start(GtkWindow* parent)
    {
        // Registered before the dialog is shown, so a close_all from then on finds it.
        all().insert(this);
        m_response = SignalConnection(
            m_native.get(), g_signal_connect(m_native.get(), "response", G_CALLBACK(on_response), this));
        // Without a parent there is no destroy signal to watch, and the dialog ends only through a
        // response or close_all.
        if (parent) {
            m_parent_destroy
                = SignalConnection(parent, g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroy), this));
        }
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_native.get()));
    }

    // Answers and deletes this dialog.
    void finish(ChosenPaths paths)
    {
        // Erasing first is what lets close_all's loop make progress, since it always finishes the
        // set's first element.
        all().erase(this);
        m_response.disconnect();
        m_parent_destroy.disconnect();
        // The completion is moved out because it would die with the object at delete this; it is
        // called last, so a completion that opens another dialog or calls close_all no longer sees
        // this one.
        auto done = std::move(m_done);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_native.get()));
        delete this;
        done(std::move(paths));
    }

private:
    static void on_response(GtkNativeDialog*, int response, gpointer self) noexcept
    {
        auto* dialog = static_cast<OpenDialog*>(self);
        // Any response other than accept, such as cancel or closing the window, answers with no
        // paths.
        if (response != GTK_RESPONSE_ACCEPT) {
            dialog->finish(std::nullopt);
            return;
        }
        std::vector<std::string> paths;
        // The returned list holds one reference per file, and both are released below with
        // g_slist_free_full.
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog->m_native.get()));
        for (GSList* item = files; item; item = item->next) {
            // g_file_get_path gives null for a file that has no local path, and such files are
            // skipped.
            if (const GUnique<char> path { g_file_get_path(G_FILE(item->data)) })
                paths.emplace_back(path.get());
        }
        g_slist_free_full(files, g_object_unref);
        // An accept whose files all lacked a local path is answered like a cancel: an empty vector
        // becomes nullopt.
        dialog->finish(paths.empty() ? ChosenPaths() : ChosenPaths(std::move(paths)));
    }

    static void on_parent_destroy(GtkWidget*, gpointer self) noexcept
    {
        static_cast<OpenDialog*>(self)->finish(std::nullopt);
    }

    GRef<GtkFileChooserNative> m_native;
    std::function<void(ChosenPaths)> m_done;
    SignalConnection m_response;
    SignalConnection m_parent_destroy;
};

// A message on screen, answering once like the file dialogs.
class OpenMessage {
public:
    // Registers itself in the constructor, because show_message creates it only after the dialog
    // is fully built and presents the window right after.
    OpenMessage(GtkWidget* dialog, std::function<void(bool)> done)
        : m_dialog(dialog)
        , m_done(std::move(done))
    {
        all().insert(this);
        m_response = SignalConnection(m_dialog, g_signal_connect(m_dialog, "response", G_CALLBACK(on_response), this));
    }

    static std::set<OpenMessage*>& all()
    {
        static std::set<OpenMessage*> open;
        return open;
    }

    void finish(bool accepted)
    {
        all().erase(this);
        m_response.disconnect();
        auto done = std::move(m_done);
        gtk_widget_destroy(m_dialog);
        delete this;
        // done may be empty, since show_message passes on whatever completion it was given.
        if (done)
            done(accepted);
    }

private:
    static void on_response(GtkDialog*, int response, gpointer self) noexcept
    {
        // Only GTK_RESPONSE_ACCEPT, which comes from the added accept button, counts as true;
        // every other response, including a closed window, gives false.
        static_cast<OpenMessage*>(self)->finish(response == GTK_RESPONSE_ACCEPT);
    }

    GtkWidget* m_dialog;
    std::function<void(bool)> m_done;
    SignalConnection m_response;
};

// One file and several files both use the open action; they differ only by the multiple selection
// that show sets.
GtkFileChooserAction action_of(FilePick pick)
{
    switch (pick) {
    case FilePick::save_path:
        return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FilePick::folder:
        return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FilePick::one_file:
    case FilePick::several_files:
        break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// The underscore marks the mnemonic access key of each button label.
const char* accept_label_of(FilePick pick)
{
    switch (pick) {
    case FilePick::save_path:
        return "_Save";
    case FilePick::folder:
        return "_Select";
    case FilePick::one_file:
    case FilePick::several_files:
        break;
    }
    return "_Open";
}

} // namespace

void close_all()
{
    assert_main_thread();
    // Loops on begin() instead of iterating, because finish erases the element and runs a
    // completion that may open or finish other dialogs.
    while (!OpenDialog::all().empty())
        (*OpenDialog::all().begin())->finish(std::nullopt);
    while (!OpenMessage::all().empty())
        (*OpenMessage::all().begin())->finish(false);
}

void show_message(const Message& message, std::function<void(bool)> done)
{
    assert_main_thread();
    // Two buttons only when both labels are set; a single label alone is ignored and the plain OK
    // button is used.
    const bool two_buttons = message.accept_label && message.decline_label;
    // The text goes through a "%s" format, so any percent signs in it are shown as they are and
    // not read as directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
        two_buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", message.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
    if (two_buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), message.decline_label->c_str(), GTK_RESPONSE_REJECT);
        GtkWidget* accept
            = gtk_dialog_add_button(GTK_DIALOG(dialog), message.accept_label->c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // The button that answers the question, not the first one in the row, takes the keyboard.
        gtk_widget_grab_focus(accept);
    }
    // The OpenMessage owns itself from here and is deleted in finish.
    new OpenMessage(dialog, std::move(done));
    gtk_window_present(GTK_WINDOW(dialog));
}

FileDialog& FileDialog::parent(std::shared_ptr<WebviewWindow> window)
{
    // m_has_parent remembers that a parent was asked for, so show can tell a parent that has since
    // gone from no parent at all; a null window clears both.
    m_has_parent = window != nullptr;
    m_parent = window;
    return *this;
}

FileDialog& FileDialog::filter(FileFilter filter)
{
    m_filters.push_back(std::move(filter));
    return *this;
}

FileDialog& FileDialog::title(std::string title)
{
    m_title = std::move(title);
    return *this;
}

FileDialog& FileDialog::starting_folder(std::string folder)
{
    m_starting_folder = std::move(folder);
    return *this;
}

FileDialog& FileDialog::suggested_name(std::string name)
{
    m_suggested_name = std::move(name);
    return *this;
}

void FileDialog::show(FilePick pick, std::function<void(ChosenPaths)> done) const
{
    assert_main_thread();
    auto parent = m_parent.lock();
    GtkWindow* parent_window = parent ? parent->gtk_window() : nullptr;
    // The window that asked went away before its dialog could open: nobody is left to answer.
    if (m_has_parent && !parent_window) {
        done(std::nullopt);
        return;
    }
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        m_title ? m_title->c_str() : nullptr, parent_window, action_of(pick), accept_label_of(pick), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Modal only when there is a parent window to be modal to.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent_window != nullptr);
    // Restricts the chooser to local files, matching the local paths read back in on_response.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, pick == FilePick::several_files);
    if (pick == FilePick::save_path)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : m_filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        // Each extension becomes a glob pattern; for example "png" gives "*.png".
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        // The chooser takes the floating reference.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (m_starting_folder)
        gtk_file_chooser_set_current_folder(chooser, m_starting_folder->c_str());
    // A suggested name applies only to saving; the other kinds of pick ignore it.
    if (m_suggested_name && pick == FilePick::save_path)
        gtk_file_chooser_set_current_name(chooser, m_suggested_name->c_str());
    (new OpenDialog(native, std::move(done)))->start(parent_window);
}

ChosenPaths FileDialog::pick(FilePick pick) const
{
    // A stop can make wait_for_main return before the posted start has run, so the start must not
    // refer to this object and carries its own copy instead.
    FileDialog copy = *this;
    return wait_for_main<ChosenPaths>(
        [copy = std::move(copy), pick](std::function<void(ChosenPaths)> done) { copy.show(pick, std::move(done)); });
}

std::optional<std::string> FileDialog::pick_file() const
{
    auto paths = pick(FilePick::one_file);
    if (!paths)
        return std::nullopt;
    // A present answer always holds at least one path, because an empty list becomes nullopt; for
    // a single pick only the first one is used.
    return std::move(paths->front());
}

std::optional<std::vector<std::string>> FileDialog::pick_files() const
{
    return pick(FilePick::several_files);
}

std::optional<std::string> FileDialog::pick_save_path() const
{
    auto paths = pick(FilePick::save_path);
    if (!paths)
        return std::nullopt;
    return std::move(paths->front());
}

std::optional<std::string> FileDialog::pick_folder() const
{
    auto paths = pick(FilePick::folder);
    if (!paths)
        return std::nullopt;
    return std::move(paths->front());
}

} // namespace quorvane_desktop::platform::dialogs
