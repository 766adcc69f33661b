/*
 * Hosts real WebKit views for page-level tests. Pages given to serve_page sit in one process-wide
 * map, which every harness context serves over its custom scheme. Contexts are made once per
 * Extension kind and shared by all views. A WebViewHarness shows its view in a toplevel window and
 * tracks each load through two flags set by signal handlers. Every load first lets any running
 * load end, then clears the flags and waits for one of them.
 */
#include "integration/support/webview_harness.h"

#include "platform/threads/main_thread.h"
#include "platform/web/bridge/host.h"

#include <gtk/gtk.h>
#include <mutex>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::harness {

namespace {

struct Page {
    std::string body;
    std::string content_type;
};

// A function-local static, so the map exists before serve_page or any scheme request first uses
// it.
std::map<std::string, Page>& pages()
{
    static std::map<std::string, Page> served;
    return served;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) noexcept
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Paths are matched exactly; a request with no path looks up the empty key.
    auto it = pages().find(path ? path : "");
    if (it == pages().end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body, so replacing this page later through serve_page does not change
    // an answer already given.
    GBytes* bytes = g_bytes_new(it->second.body.data(), it->second.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(
        request, stream, static_cast<gint64>(it->second.body.size()), it->second.content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

WebKitWebContext* make_context(const char* extensions_dir)
{
    // An ephemeral data manager keeps cookies and storage in memory only, so nothing carries over
    // between runs.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Only a context given an extensions folder gets the bridge configured; the no-extension
    // context skips this.
    if (extensions_dir)
        platform::bridge::configure_web_context(context, extensions_dir);
    webkit_web_context_register_uri_scheme(context, "quorvane", on_scheme_request, nullptr, nullptr);
    // Marking the scheme secure lets its pages count as secure origins, like https ones.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quorvane");
    return context;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    // Any finished load sets m_loaded; wait_for_load tells success from failure by m_failed alone.
    if (event == WEBKIT_LOAD_FINISHED)
        *static_cast<bool*>(data) = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) noexcept
{
    *static_cast<bool*>(data) = true;
    // Returning FALSE leaves WebKit's own failure handling in place.
    return FALSE;
}

struct RunState {
    bool done = false;
    nlohmann::json result;
};

void on_run_finished(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    auto* state = static_cast<RunState*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        state->result = { { "exception", error ? error->message : "unknown" } };
        g_clear_error(&error);
    } else {
        // undefined, as from an async function with no return, becomes a null json; JSON text that
        // fails to parse becomes a discarded value.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        state->result = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
        g_free(json);
        g_object_unref(value);
    }
    state->done = true;
}

} // namespace

void serve_page(std::string path, std::string html, std::string content_type)
{
    pages()[std::move(path)] = Page { std::move(html), std::move(content_type) };
}

static void ensure_gtk()
{
    // Runs once per process: main-thread registration and GTK start happen on the first call, and
    // the outcome is cached.
    static bool ready = [] {
        platform::init_main_thread();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    if (!ready)
        platform::fatal("the web-view tests need a display");
}

WebKitWebContext* WebViewHarness::context(Extension extension)
{
    ensure_gtk();
    // Both of these contexts are created on the first call, whatever kind is asked for; the forger
    // context is made only when it is first requested.
    static WebKitWebContext* with_extension = make_context(QV_WEB_EXTENSIONS_DIR);
    static WebKitWebContext* without_extension = make_context(nullptr);
    if (extension == Extension::forger) {
        static WebKitWebContext* forger = make_context(QV_FORGER_EXTENSIONS_DIR);
        return forger;
    }
    return extension == Extension::loaded ? with_extension : without_extension;
}

WebViewHarness::WebViewHarness(Extension extension)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    m_view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context(extension), "user-content-manager", content, nullptr));
    g_object_unref(content);
    platform::bridge::admit(m_view, {}, platform::bridge::Invoke::defined);
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // The handlers write through raw pointers into this object, so destroy disconnects them before
    // the harness goes away.
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), &m_loaded);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), &m_failed);
    gtk_widget_show_all(m_window);
}

WebViewHarness::~WebViewHarness()
{
    destroy();
}

void WebViewHarness::destroy()
{
    // A second call, such as the destructor's after an explicit destroy, does nothing.
    if (!m_window)
        return;
    g_signal_handlers_disconnect_by_data(m_view, &m_loaded);
    g_signal_handlers_disconnect_by_data(m_view, &m_failed);
    gtk_widget_destroy(m_window);
    m_window = nullptr;
    m_view = nullptr;
    // Let the web process hear that its page is gone before the next test starts.
    wait_until([] { return false; }, std::chrono::milliseconds(20));
}

void WebViewHarness::add_script(const std::string& source, bool all_frames)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(),
        all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Scripts attach to the view's content manager, so they apply to documents loaded afterwards,
    // not to the one already shown.
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m_view), script);
    webkit_user_script_unref(script);
}

void WebViewHarness::settle()
{
    // A load still running (one the page started itself) would otherwise finish in place of the next one.
    wait_until([this] { return !webkit_web_view_is_loading(m_view); });
}

bool WebViewHarness::wait_for_load()
{
    // Either flag ends the wait; the result is true only when no failure was seen, and false when
    // the deadline passes.
    return wait_until([this] { return m_loaded || m_failed; }) && !m_failed;
}

bool WebViewHarness::load(const std::string& uri)
{
    settle();
    // Flags are cleared after settle, so a finish from an earlier load cannot satisfy this wait.
    m_loaded = m_failed = false;
    webkit_web_view_load_uri(m_view, uri.c_str());
    return wait_for_load();
}

bool WebViewHarness::load_html(const std::string& html, const std::string& base_uri)
{
    settle();
    m_loaded = m_failed = false;
    webkit_web_view_load_html(m_view, html.c_str(), base_uri.c_str());
    return wait_for_load();
}

bool WebViewHarness::reload()
{
    settle();
    m_loaded = m_failed = false;
    webkit_web_view_reload(m_view);
    return wait_for_load();
}

nlohmann::json WebViewHarness::run(const std::string& body, std::chrono::milliseconds deadline)
{
    auto state = std::make_shared<RunState>();
    // The state outlives a time-out: the callback may still come later.
    auto* held = new std::shared_ptr<RunState>(state);
    // Length -1 tells WebKit that body is NUL-terminated.
    webkit_web_view_call_async_javascript_function(
        m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            auto* owner = static_cast<std::shared_ptr<RunState>*>(data);
            on_run_finished(source, result, owner->get());
            delete owner;
        },
        held);
    if (!wait_until([&] { return state->done; }, deadline))
        return { { "exception", "timed out" } };
    return state->result;
}

void WebViewHarness::start(const std::string& body)
{
    // With no callback, any result or exception from body is dropped.
    webkit_web_view_evaluate_javascript(m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace quorvane_desktop::harness
