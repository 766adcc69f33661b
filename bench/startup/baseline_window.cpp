// The start-up floor: one GTK window with one web view that loads the same app from a custom scheme and marks
// itself ready at the same point of the page as the shell does, through a script message handler instead of the
// shell's bridge. The options add one piece of what the shell does at a time, so that its cost can be measured
// alone; without them the window is bare.
//
//     bench_startup_baseline APP_FOLDER LAUNCH_FILE [--sandbox] [--extensions DIR] [--script FILE]...
//                            [--data-dir DIR] [--application ID]

#include "bare_scheme.h"
#include "platform/base/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

// Filled once by main from the command line before any window exists; an empty string means the
// option was not given, and make_context and make_window branch on that.
struct Options {
    std::string app_folder;
    std::string launch_file;
    bool sandbox = false;
    std::string extensions_dir;
    std::vector<std::string> scripts;
    std::string data_dir;
    std::string application_id;
};

// A global, so on_message can reach the launch file and the scheme handler can be given the
// address of app_folder, which then stays valid for the whole run.
Options options;

// "launchFiles" answers the launch file; {path, text} writes the text there, as the shell's writeFile would.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) noexcept
{
    JSCContext* context = jsc_value_get_context(value);
    // Any string message, whatever its text, is taken as the launch-files request and answered
    // with a one-element array; the strv must end in nullptr.
    if (jsc_value_is_string(value)) {
        const char* files[] = { options.launch_file.c_str(), nullptr };
        JSCValue* answer = jsc_value_new_array_from_strv(context, files);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        return TRUE;
    }
    // Any other message is read as an object with path and text, converted to strings without
    // further checks.
    JSCValue* path = jsc_value_object_get_property(value, "path");
    JSCValue* text = jsc_value_object_get_property(value, "text");
    gchar* path_text = jsc_value_to_string(path);
    gchar* text_text = jsc_value_to_string(text);
    // The -1 length means the text runs to its terminating null; the error is not kept, so the
    // page only learns "write failed".
    if (g_file_set_contents(path_text, text_text, -1, nullptr))
        webkit_script_message_reply_return_value(reply, jsc_value_new_null(context));
    else
        webkit_script_message_reply_return_error_message(reply, "write failed");
    g_free(path_text);
    g_free(text_text);
    g_object_unref(path);
    g_object_unref(text);
    return TRUE;
}

WebKitWebContext* make_context()
{
    // With no option that needs its own context, the default one is used, taking a reference so
    // that the caller's unref after building the view balances it.
    if (!options.sandbox && options.extensions_dir.empty() && options.data_dir.empty())
        return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    WebKitWebContext* context;
    if (options.data_dir.empty()) {
        context = webkit_web_context_new();
    } else {
        // For example, --data-dir /tmp/x keeps site data in /tmp/x/data and the cache in
        // /tmp/x/cache.
        const std::string data = options.data_dir + "/data";
        const std::string cache = options.data_dir + "/cache";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    // Set even when false, so a run with only --data-dir or --extensions still has the sandbox
    // off.
    webkit_web_context_set_sandbox_enabled(context, options.sandbox);
    if (!options.extensions_dir.empty()) {
        // The folder is added read-only to the sandbox so that the web process can still load the
        // modules when --sandbox is on as well.
        webkit_web_context_add_path_to_sandbox(context, options.extensions_dir.c_str(), TRUE);
        webkit_web_context_set_web_extensions_directory(context, options.extensions_dir.c_str());
    }
    return context;
}

GtkWidget* make_window()
{
    quorvane_desktop::platform::trace_startup("open window");
    WebKitWebContext* context = make_context();
    webkit_web_context_register_uri_scheme(context, "quorvane", qvbench::serve_folder, &options.app_folder, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quorvane");

    std::vector<std::string> scripts;
    // Scripts are read in the order given on the command line, so they run in that order.
    for (const auto& file : options.scripts)
        scripts.push_back(qvbench::read_text(file));
    GtkWidget* view = qvbench::new_web_view(context, scripts, G_CALLBACK(on_message), nullptr);
    g_object_unref(context);
    // These trace marks split the cost of building the context and view from the cost of showing
    // the window.
    quorvane_desktop::platform::trace_startup("window built");

    // The shell's main window on a first run: 1440 by 900, maximized.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velbrook");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorvane://localhost/index.html");
    gtk_widget_show_all(window);
    quorvane_desktop::platform::trace_startup("window started");
    return window;
}

// Under GtkApplication the window is attached to the application, which keeps running while it is
// open.
void on_activate(GtkApplication* application, gpointer) noexcept
{
    gtk_window_set_application(GTK_WINDOW(make_window()), application);
}

} // namespace

int main(int argc, char** argv)
{
    quorvane_desktop::platform::trace_startup("main");
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s APP_FOLDER LAUNCH_FILE [options]\n", argv[0]);
        return 2;
    }
    options.app_folder = argv[1];
    options.launch_file = argv[2];
    // A valued option given last has no value and falls through to the unknown case; for example,
    // a trailing --script exits with status 2.
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--sandbox")
            options.sandbox = true;
        else if (arg == "--extensions" && has_value)
            options.extensions_dir = argv[++i];
        else if (arg == "--script" && has_value)
            options.scripts.emplace_back(argv[++i]);
        else if (arg == "--data-dir" && has_value)
            options.data_dir = argv[++i];
        else if (arg == "--application" && has_value)
            options.application_id = argv[++i];
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    if (!options.application_id.empty()) {
        GtkApplication* application = gtk_application_new(options.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
        // Only the program name is handed on, so GApplication never sees the benchmark's own
        // options.
        char* no_arguments[] = { argv[0], nullptr };
        const int status = g_application_run(G_APPLICATION(application), 1, no_arguments);
        g_object_unref(application);
        return status;
    }
    // Without --application, plain gtk_init is used, and closing the window ends gtk_main.
    gtk_init(&argc, &argv);
    quorvane_desktop::platform::trace_startup("gtk init");
    GtkWidget* window = make_window();
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}
