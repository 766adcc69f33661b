#pragma once

// What the benchmarks' bare programs share: a file read whole, a custom-scheme handler that serves a folder's files
// by path, each read whole, with the content types the example apps need, and a web view whose page talks to the
// program through one script message handler with replies, "qvbench".

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace qvbench {

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline const char* content_type(const std::string& path)
{
    if (path.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (path.ends_with(".json"))
        return "application/json";
    return "application/octet-stream";
}

// folder points at a std::string that outlives the web context.
inline void serve_folder(WebKitURISchemeRequest* request, gpointer folder) noexcept
{
    const std::string path = webkit_uri_scheme_request_get_path(request);
    gchar* contents = nullptr;
    gsize length = 0;
    if (path.find("..") != std::string::npos
        || !g_file_get_contents(
            (*static_cast<const std::string*>(folder) + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), content_type(path));
    g_object_unref(stream);
}

// scripts are sources, run first in the main frame; on_message is a "script-message-with-reply-received" handler.
inline GtkWidget* new_web_view(
    WebKitWebContext* context, const std::vector<std::string>& scripts, GCallback on_message, gpointer data)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content, "script-message-with-reply-received::qvbench", on_message, data);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qvbench", nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    return view;
}

} // namespace qvbench
