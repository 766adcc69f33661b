// The floor for app windows: one GTK program that shows the hub page in a window of its own and, when the page
// asks, opens more windows, each with one web view on an app's page, all from one sandboxed web context that
// serves the same folder from a custom scheme, as the shell does. The page's calls come through a script message
// handler with replies (see desktop-stand-in.js) instead of the shell's bridge.
//
//     bench_windows_bare APP_FOLDER STAND_IN_SCRIPT LAUNCH_FILE

#include "bare_scheme.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

using nlohmann::json;

struct View {
    std::string id;
    std::string app;
    std::vector<std::string> launch_files;
};

std::string app_folder;
std::string stand_in;
WebKitWebContext* context = nullptr;
std::vector<std::unique_ptr<View>> views;
unsigned next_window = 1;

void open_window(const std::string& app, std::vector<std::string> launch_files);

void reply_json(WebKitScriptMessageReply* reply, JSCContext* js, const json& answer)
{
    JSCValue* value = jsc_value_new_from_json(js, answer.dump().c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) noexcept
{
    auto* view = static_cast<View*>(data);
    JSCContext* js = jsc_value_get_context(value);
    gchar* text = jsc_value_to_json(value, 0);
    const json message = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    const std::string op = message.is_object() ? message.value("op", "") : "";
    if (op == "launchFiles") {
        reply_json(reply, js, json(std::exchange(view->launch_files, {})));
    } else if (op == "read") {
        reply_json(reply, js, qvbench::read_text(message.value("path", "")));
    } else if (op == "write") {
        const std::string contents = message.value("text", "");
        if (!g_file_set_contents(
                message.value("path", "").c_str(), contents.c_str(), gssize(contents.size()), nullptr)) {
            webkit_script_message_reply_return_error_message(reply, "write failed");
            return TRUE;
        }
        reply_json(reply, js, nullptr);
    } else if (op == "open") {
        const std::string id = "app-" + message.value("app", "") + "-" + std::to_string(next_window++);
        open_window(message.value("app", ""), message.value("paths", std::vector<std::string> {}));
        views.back()->id = id;
        reply_json(reply, js, json { { "id", id } });
    } else if (op == "list") {
        json list = json::array();
        for (const auto& each : views) {
            if (!each->id.empty())
                list.push_back(
                    { { "id", each->id }, { "app", each->app }, { "title", "Notes" }, { "focused", false } });
        }
        reply_json(reply, js, list);
    } else {
        reply_json(reply, js, nullptr);
    }
    return TRUE;
}

// The shell's windows on a first run: 1440 by 900, maximized.
void open_window(const std::string& app, std::vector<std::string> launch_files)
{
    views.push_back(std::make_unique<View>(View { {}, app, std::move(launch_files) }));
    View* view = views.back().get();

    GtkWidget* web_view = qvbench::new_web_view(context, { stand_in }, G_CALLBACK(on_message), view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), app.empty() ? "Vantry" : app.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), web_view);
    const std::string uri
        = app.empty() ? "quorvane://localhost/index.html" : "quorvane://localhost/apps/" + app + "/index.html";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), uri.c_str());
    gtk_widget_show_all(window);
    if (app.empty())
        g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s APP_FOLDER STAND_IN_SCRIPT LAUNCH_FILE\n", argv[0]);
        return 2;
    }
    app_folder = argv[1];
    stand_in = qvbench::read_text(argv[2]);
    gtk_init(&argc, &argv);

    // Website data folders of its own, as the shell keeps them.
    gchar* data = g_build_filename(g_get_user_data_dir(), "bench-windows", "webkit", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), "bench-windows", "webkit", nullptr);
    WebKitWebsiteDataManager* manager
        = webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    g_free(data);
    g_free(cache);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "quorvane", qvbench::serve_folder, &app_folder, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quorvane");

    open_window({}, { argv[3] });
    gtk_main();
    g_object_unref(context);
    return 0;
}
