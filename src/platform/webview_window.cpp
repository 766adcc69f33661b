/*
 * Builds and drives GTK windows that each hold a WebKit view. The builder collects settings
 * through chained setters. build() runs on the main thread: it creates the view with the related
 * view or the app's web context, adds the main-frame scripts, and applies size, position and
 * parent. It then registers the window, restores and follows its saved state, and attaches the
 * bridge before loading the URL and showing it. The GTK pointers are cleared when the window is
 * destroyed, and each method checks them first, so later calls do nothing or report no value.
 */
#include "platform/webview_window.h"

#include "platform/app.h"
#include "platform/bridge/host.h"
#include "platform/main_thread.h"
#include "platform/window_state.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::platform {

WebviewWindowBuilder::WebviewWindowBuilder(std::string label, std::string url)
    : m_label(std::move(label))
    , m_url(std::move(url))
{
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title)
{
    m_title = std::move(title);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::main_frame_script(std::string source)
{
    m_scripts.push_back(std::move(source));
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::inner_size(Size size)
{
    m_inner_size = size;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(Size size)
{
    m_min_inner_size = size;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::position(Position position)
{
    m_position = position;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::maximized(bool maximized)
{
    m_maximized = maximized;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::resizable(bool resizable)
{
    m_resizable = resizable;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::centered(bool centered)
{
    m_centered = centered;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::transient_for(std::shared_ptr<WebviewWindow> parent)
{
    m_parent = std::move(parent);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::related_view(WebKitWebView* view)
{
    m_related_view = view;
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::on_download(DownloadHandler handler)
{
    m_download_handler = std::move(handler);
    return *this;
}

Result<std::shared_ptr<WebviewWindow>> WebviewWindowBuilder::build(App& app) const
{
    assert_main_thread();
    // Labels are unique: a second build with the same label fails before anything is created.
    if (app.window(m_label))
        return failure("a window with label `" + m_label + "` already exists");

    std::shared_ptr<WebviewWindow> window(new WebviewWindow(app, m_label));

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& source : m_scripts) {
        // Each script runs in the top frame only, at document start, in the order added; the unref
        // drops only this function's reference.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    // With a related view the new view is created from it; otherwise it gets the app's web
    // context.
    GtkWidget* view = m_related_view ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_related_view,
                          "user-content-manager", content.get(), nullptr))
                                     : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                         "user-content-manager", content.get(), nullptr));

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->m_window = GTK_WINDOW(gtk);
    window->m_view = WEBKIT_WEB_VIEW(view);
    window->m_download_handler = m_download_handler;
    gtk_window_set_application(GTK_WINDOW(gtk), app.gtk_app());
    gtk_window_set_title(GTK_WINDOW(gtk), m_title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(gtk), m_resizable);
    if (m_inner_size)
        gtk_window_set_default_size(GTK_WINDOW(gtk), m_inner_size->width, m_inner_size->height);
    // The minimum size is requested on the view rather than the window, so it limits the content
    // area.
    if (m_min_inner_size)
        gtk_widget_set_size_request(view, m_min_inner_size->width, m_min_inner_size->height);
    if (m_parent && m_parent->gtk_window())
        gtk_window_set_transient_for(GTK_WINDOW(gtk), m_parent->gtk_window());
    if (m_centered)
        gtk_window_set_position(GTK_WINDOW(gtk), GTK_WIN_POS_CENTER);
    // An explicit position is applied after the centering request.
    if (m_position)
        gtk_window_move(GTK_WINDOW(gtk), m_position->x, m_position->y);
    if (m_maximized)
        gtk_window_maximize(GTK_WINDOW(gtk));
    gtk_container_add(GTK_CONTAINER(gtk), view);
    // The handler gets a raw pointer, which stays valid because the app's registry holds the
    // window until on_destroy unregisters it.
    window->m_destroy_connection
        = SignalConnection(gtk, g_signal_connect(gtk, "destroy", G_CALLBACK(WebviewWindow::on_destroy), window.get()));

    // Registration, saved state and the bridge all come before the URL load, so the bridge is
    // attached before the page starts loading.
    app.register_window(window);
    app.window_state().restore(*window);
    app.window_state().follow(*window);
    bridge::attach(app, window);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), m_url.c_str());
    gtk_widget_show_all(gtk);
    return window;
}

WebviewWindow::WebviewWindow(App& app, std::string label)
    : m_app(app)
    , m_label(std::move(label))
{
}

WebviewWindow::~WebviewWindow() = default;

void WebviewWindow::on_destroy(GtkWindow*, gpointer self) noexcept
{
    auto* window = static_cast<WebviewWindow*>(self);
    // Keep the object alive until the end of this handler: the registry may hold the last reference.
    auto keep = window->shared_from_this();
    // Cleared before unregistering, so every later call on this object finds no window and does
    // nothing.
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_app.unregister_window(*window);
}

void WebviewWindow::eval(std::string script)
{
    // A weak pointer lets a queued script be dropped when the window is gone by the time the task
    // runs on the main thread.
    std::weak_ptr<WebviewWindow> weak = weak_from_this();
    post_to_main([weak, script = std::move(script)] {
        auto window = weak.lock();
        if (!window || !window->m_view)
            return;
        // The byte length is passed explicitly, and with no callback the result and any error are
        // ignored.
        webkit_web_view_evaluate_javascript(
            window->m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void WebviewWindow::show()
{
    if (m_window)
        gtk_widget_show_all(GTK_WIDGET(m_window));
}

void WebviewWindow::close()
{
    if (m_window)
        gtk_window_close(m_window);
}

void WebviewWindow::unminimize()
{
    if (m_window)
        gtk_window_deiconify(m_window);
}

void WebviewWindow::focus()
{
    if (m_window)
        gtk_window_present(m_window);
}

std::optional<bool> WebviewWindow::is_fullscreen() const
{
    if (!m_window)
        return std::nullopt;
    // A window not yet realized has no GdkWindow, so its state is reported as unknown rather than
    // false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!gdk)
        return std::nullopt;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void WebviewWindow::set_fullscreen(bool on)
{
    if (!m_window)
        return;
    if (on)
        gtk_window_fullscreen(m_window);
    else
        gtk_window_unfullscreen(m_window);
}

bool WebviewWindow::is_maximized() const
{
    return m_window && gtk_window_is_maximized(m_window);
}

} // namespace quorvane_desktop::platform
