/*
 * Builds and runs native GTK windows that each hold one WebKit web view. WebviewWindowBuilder
 * collects options and handlers. build creates the view (standalone in a web context, or related
 * to an opener's view), the window, a hidden notice bar above the view and the signal connections,
 * and leaves loading and showing to start. WebviewWindowSignals holds the static callbacks that
 * GTK and WebKit call with the window as user data; they turn navigation, popup, title, crash and
 * window-system signals into handler calls or WindowEvents. Geometry methods convert between GTK's
 * logical pixels and physical pixels through the scale factor, and on_destroy clears the native
 * pointers so that later calls see the window as gone.
 */
#include "platform/ui/webview_window.h"

#include "platform/threads/main_thread.h"

#include <algorithm>
#include <cstdio>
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

// Appends rather than replaces, so several scripts keep the order of the calls; build itself does
// not install them.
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

// build uses the parent only while it still has a GTK window.
WebviewWindowBuilder& WebviewWindowBuilder::transient_for(std::shared_ptr<WebviewWindow> parent)
{
    m_parent = std::move(parent);
    return *this;
}

// Only the pointer is kept; build hands it to WebKit as related-view, so the opener's view must
// still exist when build runs.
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

WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(NavigationHandler handler)
{
    m_navigation_handler = std::move(handler);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler handler)
{
    m_new_window_handler = std::move(handler);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::on_title_changed(TitleHandler handler)
{
    m_title_handler = std::move(handler);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::on_placement(PlacementHandler handler)
{
    m_placement_handler = std::move(handler);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::page_commands(bool enabled)
{
    m_page_commands = enabled;
    return *this;
}

// Static callbacks connected with the window's raw pointer as user data. Being a friend of
// WebviewWindow lets them reach its private handlers and state.
struct WebviewWindowSignals {
    // A missing action, request or URI yields an empty string, so handlers never get a null.
    static std::string request_uri(WebKitNavigationAction* action)
    {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return uri ? uri : "";
    }

    // Only navigation actions reach the handler. Other decision types return FALSE, so WebKit
    // applies its default. A refusal ignores the decision and returns TRUE to say it was handled.
    static gboolean decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !window->m_navigation_handler)
            return FALSE;
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // true leaves the load to WebKit's default decision.
        if (window->m_navigation_handler(request_uri(action)))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Answers WebKit's request for a new view with the view of the window the handler built. A
    // missing handler, a refusal or a window without a view returns null, which cancels the popup.
    static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        if (!window->m_new_window_handler)
            return nullptr;
        auto popup = window->m_new_window_handler(request_uri(action), view);
        if (!popup || !popup->web_view())
            return nullptr;
        return GTK_WIDGET(popup->web_view());
    }

    // Runs for a related view once its page is ready. It applies the size and place the page asked
    // for, preferring the geometry recorded by geometry_changed over WebKit's current one. Then it
    // lets the placement handler adjust the window, and only after that shows it.
    static void ready_to_show(WebKitWebView* view, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        // Keeps the window alive for the rest of this callback, even if the placement handler
        // releases every other reference.
        auto keep = window->shared_from_this();
        WindowFeatures features;
        if (WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view)) {
            GdkRectangle geometry {};
            webkit_window_properties_get_geometry(properties, &geometry);
            // Example: the page asked for 400x300 at (2000, 100) and WebKit later fitted it to
            // (1500, 100); the recorded request wins, so the window goes to (2000, 100).
            if (const auto& requested = window->m_requested_geometry)
                geometry
                    = { requested->first.x, requested->first.y, requested->second.width, requested->second.height };
            // A zero or negative size is no request, so the window keeps its default size.
            if (geometry.width > 0 && geometry.height > 0)
                features.size = Size { geometry.width, geometry.height };
            // WebKit reports an absent position as the origin, so a request for exactly (0, 0) counts as none.
            if (geometry.x != 0 || geometry.y != 0)
                features.position = Position { geometry.x, geometry.y };
        }
        // A window destroyed meanwhile is not touched, but its placement handler still runs.
        if (window->m_window) {
            if (features.size)
                gtk_window_resize(window->m_window, features.size->width, features.size->height);
            if (features.position)
                gtk_window_move(window->m_window, features.position->x, features.position->y);
        }
        if (window->m_placement_handler)
            window->m_placement_handler(*window, features);
        if (window->m_window)
            gtk_widget_show_all(GTK_WIDGET(window->m_window));
    }

    // WebKit first reports the features as the page gave them, then fits them into the opener's screen. The page's
    // own request decides, so that a popup can open on another monitor and one far off is centred, not cornered.
    static void geometry_changed(GObject* properties, GParamSpec*, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        // Only the first notification is kept; later ones carry WebKit's fitted values, which must
        // not replace the page's own request.
        if (window->m_requested_geometry)
            return;
        GdkRectangle geometry {};
        webkit_window_properties_get_geometry(WEBKIT_WINDOW_PROPERTIES(properties), &geometry);
        window->m_requested_geometry
            = std::pair { Position { geometry.x, geometry.y }, Size { geometry.width, geometry.height } };
    }

    // Connected for related views only: the page closed itself, and destroying the GTK window runs
    // on_destroy.
    static void close(WebKitWebView*, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        if (window->m_window)
            gtk_widget_destroy(GTK_WIDGET(window->m_window));
    }

    static void title_changed(GObject* view, GParamSpec*, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        // The handler gets an empty string while the page has no title.
        if (window->m_title_handler)
            window->m_title_handler(*window, title ? title : "");
    }

    static gboolean configure(GtkWidget*, GdkEvent* event, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        // The event's own numbers tell a change apart, with no round trip to the window system per event.
        const auto& configure = event->configure;
        // Example: a report of (0, 0, 800, 600) repeated unchanged emits nothing, while a later
        // (10, 0, 800, 600) emits moved_or_resized.
        const std::pair geometry { Position { configure.x, configure.y }, Size { configure.width, configure.height } };
        const auto& last = window->m_last_geometry;
        if (last && last->first.x == geometry.first.x && last->first.y == geometry.first.y
            && last->second.width == geometry.second.width && last->second.height == geometry.second.height)
            return FALSE;
        const bool first = !last;
        window->m_last_geometry = geometry;
        // The first report only tells where the window came up; it is no move by the person.
        if (first)
            return FALSE;
        window->emit(WindowEvent::moved_or_resized);
        // FALSE lets GTK go on handling the event.
        return FALSE;
    }

    // The page's process ended on its own (a crash, or the system took its memory): the page is reloaded in a new
    // one, and the window says that what the page held is gone, as a browser does. A page that keeps ending is
    // reloaded a few times only; after that the window waits for the person to ask for it.
    static void page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        // A termination asked for through the API is no crash, and a destroyed window has no view
        // to reload.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !window->m_window)
            return;
        // The count is never reset during the window's life. With automatic_reloads at 3, the
        // first three endings reload; the fourth and later only show the notice with its Reload
        // button.
        ++window->m_pages_ended;
        const bool reloads = window->m_pages_ended <= WebviewWindow::automatic_reloads;
        std::fprintf(stderr, "the page of window %s ended (%s)%s\n", window->m_label.c_str(),
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed",
            reloads ? "; reloading it" : "");
        std::string text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "The page used too much memory"
                                                                              : "The page stopped unexpectedly";
        text += reloads ? " and was reloaded. Anything it had not saved is lost."
                        : ". Anything it had not saved is lost. Reload it to go on.";
        window->show_notice(text);
        if (reloads)
            webkit_web_view_reload(view);
    }

    // Any response hides the bar, the close button's included. Only the Reload button, which sends
    // reload_response, also reloads the view while it exists.
    static void notice_response(GtkInfoBar* bar, gint response, gpointer self) noexcept
    {
        auto* window = static_cast<WebviewWindow*>(self);
        gtk_widget_hide(GTK_WIDGET(bar));
        if (response == reload_response && window->m_view)
            webkit_web_view_reload(window->m_view);
    }

    // Positive, so it cannot clash with GTK's predefined responses, which are negative.
    static constexpr gint reload_response = 1;

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) noexcept
    {
        // FALSE lets GTK's default handling go on to destroy the window, so close_requested is
        // followed by destroyed.
        static_cast<WebviewWindow*>(self)->emit(WindowEvent::close_requested);
        return FALSE;
    }

    static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer self) noexcept
    {
        // Only gaining focus is reported; losing it emits nothing.
        static_cast<WebviewWindow*>(self)->emit(WindowEvent::focus_gained);
        return FALSE;
    }
};

// Connects each optional WebKit signal only when its handler is set, so WebKit keeps its default
// behaviour otherwise. Each connection is recorded in m_signals with this as user data. Crash
// handling is connected for every window; ready-to-show, geometry and close only for related
// views, which WebKit loads and shows itself.
void WebviewWindow::connect_handlers(bool related)
{
    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        m_signals.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
    };
    if (m_navigation_handler)
        connect(m_view, "decide-policy", G_CALLBACK(WebviewWindowSignals::decide_policy));
    if (m_new_window_handler)
        connect(m_view, "create", G_CALLBACK(WebviewWindowSignals::create));
    if (m_title_handler)
        connect(m_view, "notify::title", G_CALLBACK(WebviewWindowSignals::title_changed));
    connect(m_view, "web-process-terminated", G_CALLBACK(WebviewWindowSignals::page_ended));
    if (related) {
        connect(m_view, "ready-to-show", G_CALLBACK(WebviewWindowSignals::ready_to_show));
        // Geometry is watched on the view's window-properties object, not on the view.
        connect(webkit_web_view_get_window_properties(m_view), "notify::geometry",
            G_CALLBACK(WebviewWindowSignals::geometry_changed));
        connect(m_view, "close", G_CALLBACK(WebviewWindowSignals::close));
    }
}

std::shared_ptr<WebviewWindow> WebviewWindowBuilder::build(
    WebKitWebContext* context, GtkApplication* application, std::function<void(WebviewWindow&)> on_destroyed) const
{
    assert_main_thread();
    // Handles to the window reach workers (a command's caller, a push to every window); it dies on the main thread
    // all the same, where its signal connections may be undone while GTK is not disposing the same objects.
    std::shared_ptr<WebviewWindow> window(new WebviewWindow(m_label), MainThreadDelete {});
    // start reads this later; a related view never loads it, since WebKit fills it with the
    // opener's request.
    window->m_start_url = m_url;
    window->m_related = m_related_view != nullptr;
    window->m_on_destroyed = std::move(on_destroyed);

    // The scripts do not go into the view's content: a related view takes its opener's content whatever it is made
    // with, so a popup would run them too.
    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // A related view takes its process from the opener's view, so context is used only for a
    // standalone view.
    GtkWidget* view = m_related_view ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_related_view,
                          "user-content-manager", content.get(), nullptr))
                                     : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content.get(), nullptr));

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->m_window = GTK_WINDOW(gtk);
    window->m_view = WEBKIT_WEB_VIEW(view);
    window->m_download_handler = m_download_handler;
    window->m_navigation_handler = m_navigation_handler;
    window->m_new_window_handler = m_new_window_handler;
    window->m_title_handler = m_title_handler;
    window->m_placement_handler = m_placement_handler;
    // Adding the window to the application keeps the application running while the window exists.
    gtk_window_set_application(GTK_WINDOW(gtk), application);
    gtk_window_set_title(GTK_WINDOW(gtk), m_title.c_str());
    // The label doubles as the window's role, which tells the windows of one program apart from outside.
    gtk_window_set_role(GTK_WINDOW(gtk), m_label.c_str());
    gtk_window_set_resizable(GTK_WINDOW(gtk), m_resizable);
    if (m_inner_size)
        gtk_window_set_default_size(GTK_WINDOW(gtk), m_inner_size->width, m_inner_size->height);
    // The minimum is set on the view, so it bounds the page area rather than the whole window.
    if (m_min_inner_size)
        gtk_widget_set_size_request(view, m_min_inner_size->width, m_min_inner_size->height);
    if (m_parent && m_parent->gtk_window())
        gtk_window_set_transient_for(GTK_WINDOW(gtk), m_parent->gtk_window());
    if (m_centered)
        gtk_window_set_position(GTK_WINDOW(gtk), GTK_WIN_POS_CENTER);
    if (m_position)
        gtk_window_move(GTK_WINDOW(gtk), m_position->x, m_position->y);
    if (m_maximized)
        gtk_window_maximize(GTK_WINDOW(gtk));
    // Above the page, a bar for what the window has to tell about the page itself; hidden until then.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* notice = gtk_info_bar_new_with_buttons("Reload", WebviewWindowSignals::reload_response, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(notice), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice), TRUE);
    GtkWidget* notice_text = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(notice_text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(notice_text), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))), notice_text);
    // Shows the bar's children once, then marks the bar no-show-all so that the window's show_all
    // never reveals it. show_notice later shows the bar alone, and its children are already
    // visible.
    gtk_widget_show_all(notice);
    gtk_widget_set_no_show_all(notice, TRUE);
    gtk_widget_hide(notice);
    gtk_box_pack_start(GTK_BOX(column), notice, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(gtk), column);
    window->m_notice = GTK_INFO_BAR(notice);
    window->m_notice_text = GTK_LABEL(notice_text);
    window->m_signals.emplace_back(
        notice, g_signal_connect(notice, "response", G_CALLBACK(WebviewWindowSignals::notice_response), window.get()));
    // Kept apart from m_signals. on_destroy is what clears the native pointers that the other
    // methods check.
    window->m_destroy_connection
        = SignalConnection(gtk, g_signal_connect(gtk, "destroy", G_CALLBACK(WebviewWindow::on_destroy), window.get()));

    // Needs m_view and the handlers copied above, since it connects only the handlers that are
    // set.
    window->connect_handlers(m_related_view != nullptr);

    return window;
}

WebviewWindow::WebviewWindow(std::string label)
    : m_label(std::move(label))
{
}

void WebviewWindow::start()
{
    assert_main_thread();
    // A related view is the answer to its opener's request: WebKit loads the request into it and says when the
    // page is ready to be shown.
    if (m_related || !m_window)
        return;
    webkit_web_view_load_uri(m_view, m_start_url.c_str());
    // show_all leaves the notice bar hidden, since build marked it no-show-all.
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

WebviewWindow::~WebviewWindow() = default;

void WebviewWindow::on_destroy(GtkWindow*, gpointer self) noexcept
{
    auto* window = static_cast<WebviewWindow*>(self);
    // Keep the object alive until the end of this handler: the registry may hold the last reference.
    auto keep = window->shared_from_this();
    // Cleared before any callback runs, so the destroy callback and the event handlers already see
    // is_closed() as true, and the methods that check these pointers do nothing from here on.
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_notice = nullptr;
    window->m_notice_text = nullptr;
    // Runs before the destroyed event, so event handlers hear destroyed only after on_destroyed
    // has finished.
    if (window->m_on_destroyed)
        window->m_on_destroyed(*window);
    window->emit(WindowEvent::destroyed);
    // Nothing follows destruction; the handlers may hold what the window no longer needs.
    window->m_event_handlers.clear();
}

void WebviewWindow::emit(WindowEvent event)
{
    // Keeps the window alive if a handler drops the last other reference.
    auto keep = shared_from_this();
    // A handler may add another; the ones present when the event came hear it.
    const std::size_t count = m_event_handlers.size();
    // Indexes are used because a handler's push_back may reallocate the vector. A handler added
    // during the loop lies past count and is skipped, and the size() bound stops early if the list
    // shrank.
    for (std::size_t i = 0; i < count && i < m_event_handlers.size(); ++i) {
        // Copied, so the running handler stays valid even if the vector reallocates meanwhile.
        auto handler = m_event_handlers[i];
        handler(*this, event);
    }
}

// Does nothing once the window is destroyed; a later notice replaces the text of an earlier one.
void WebviewWindow::show_notice(const std::string& text)
{
    if (!m_notice)
        return;
    gtk_label_set_text(m_notice_text, text.c_str());
    gtk_widget_show(GTK_WIDGET(m_notice));
}

// Reads the label back, and only while the bar is visible and the window exists.
std::optional<std::string> WebviewWindow::notice() const
{
    if (!m_notice || !m_window || !gtk_widget_get_visible(GTK_WIDGET(m_notice)))
        return std::nullopt;
    return std::string(gtk_label_get_text(m_notice_text));
}

// Captures a weak pointer, so a queued script never keeps a window alive; the posted task checks
// on the main thread that the window and its view still exist. Without done the script is fired
// and forgotten. With done, it is moved to the heap and handed to WebKit as user data, and
// finished takes it back and frees it.
void WebviewWindow::eval(std::string script, std::function<void(Result<void>)> done)
{
    using Done = std::function<void(Result<void>)>;
    std::weak_ptr<WebviewWindow> weak = weak_from_this();
    post_to_main([weak, script = std::move(script), done = std::move(done)]() mutable {
        auto window = weak.lock();
        if (!window || !window->m_view) {
            if (done)
                done(failure("the window is gone"));
            return;
        }
        if (!done) {
            webkit_web_view_evaluate_javascript(
                window->m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
        }
        // Captureless, so it converts to a plain C callback; the unique_ptr frees the Done on both
        // paths.
        auto finished = [](GObject* view, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GUniqueOut<GError> error;
            // The script's result value is adopted only so that it is released; only the error
            // matters.
            GRef<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
            if (!error)
                return (*done)(Result<void> {});
            (*done)(failure(error->message));
        };
        webkit_web_view_evaluate_javascript(window->m_view, script.c_str(), gssize(script.size()), nullptr, nullptr,
            nullptr, finished, new Done(std::move(done)));
    });
}

void WebviewWindow::eval_now(const std::string& script)
{
    assert_main_thread();
    // After destruction this does nothing, whereas eval reports failure to its done callback.
    if (!m_view)
        return;
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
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
    // gtk_window_present also raises the window and restores it from minimized.
    if (m_window)
        gtk_window_present(m_window);
}

std::optional<bool> WebviewWindow::is_fullscreen() const
{
    // None until the window is realized and has a GDK window, and none after destruction.
    if (!m_window)
        return std::nullopt;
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
    // false both for a window that is not maximized and for a destroyed one.
    return m_window && gtk_window_is_maximized(m_window);
}

bool WebviewWindow::is_active() const
{
    return m_window && gtk_window_is_active(m_window);
}

std::string WebviewWindow::title() const
{
    const char* title = m_window ? gtk_window_get_title(m_window) : nullptr;
    return title ? title : "";
}

void WebviewWindow::set_title(const std::string& title)
{
    if (m_window)
        gtk_window_set_title(m_window, title.c_str());
}

int WebviewWindow::scale_factor() const
{
    // Example: on a 2x display this is 2; a destroyed window or a reported 0 gives 1, so the
    // divisions below never divide by zero.
    return m_window ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(m_window))) : 1;
}

std::optional<std::pair<Position, Size>> WebviewWindow::frame() const
{
    if (!m_window)
        return std::nullopt;
    const int factor = scale_factor();
    // A mapped window reports its frame extents, in logical pixels, from the window system. An
    // unmapped one falls back to the position GTK was told and its inner size, which has no frame.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        gdk && gtk_widget_get_mapped(GTK_WIDGET(m_window))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        // Example: frame (100, 50, 802, 630) at factor 2 gives position (200, 100) and size
        // 1604x1260.
        return std::pair { Position { frame.x * factor, frame.y * factor },
            Size { frame.width * factor, frame.height * factor } };
    }
    // Not on screen yet: what the window was told, without a frame.
    int x = 0;
    int y = 0;
    gtk_window_get_position(m_window, &x, &y);
    // inner_size cannot be empty here, since m_window was checked above.
    const Size size = *inner_size();
    return std::pair { Position { x * factor, y * factor }, size };
}

std::optional<Position> WebviewWindow::outer_position() const
{
    auto rectangle = frame();
    return rectangle ? std::optional(rectangle->first) : std::nullopt;
}

std::optional<Size> WebviewWindow::outer_size() const
{
    auto rectangle = frame();
    return rectangle ? std::optional(rectangle->second) : std::nullopt;
}

std::optional<Size> WebviewWindow::inner_size() const
{
    if (!m_window)
        return std::nullopt;
    const int factor = scale_factor();
    int width = 0;
    int height = 0;
    // GTK reports the content size in logical pixels; it is scaled like the frame.
    gtk_window_get_size(m_window, &width, &height);
    return Size { width * factor, height * factor };
}

void WebviewWindow::set_outer_position(Position position)
{
    if (!m_window)
        return;
    const int factor = scale_factor();
    // Physical to logical by integer division: at factor 2, (301, 101) moves to (150, 50).
    gtk_window_move(m_window, position.x / factor, position.y / factor);
}

void WebviewWindow::set_outer_size(Size size)
{
    if (!m_window)
        return;
    // GTK resizes the content, not the frame, so the frame's thickness (outer minus inner) is
    // taken off. Before the window is mapped, outer equals inner and the frame counts as 0.
    // Example at factor 2: outer 1604x1260 and inner 1600x1200 give a frame of 2x30 logical, so
    // asking for 2000x1500 resizes the content to 998x720.
    const int factor = scale_factor();
    int frame_width = 0;
    int frame_height = 0;
    if (auto outer = outer_size(), inner = inner_size(); outer && inner) {
        frame_width = std::max(0, (outer->width - inner->width) / factor);
        frame_height = std::max(0, (outer->height - inner->height) / factor);
    }
    // Kept at least 1, as GTK requires a positive size.
    gtk_window_resize(
        m_window, std::max(1, size.width / factor - frame_width), std::max(1, size.height / factor - frame_height));
}

void WebviewWindow::on_moved_or_resized(std::function<void()> handler)
{
    // A filter over on_window_event; it shares that method's early return for a destroyed window.
    on_window_event([handler = std::move(handler)](WebviewWindow&, WindowEvent event) {
        if (event == WindowEvent::moved_or_resized)
            handler();
    });
}

void WebviewWindow::on_window_event(WindowEventHandler handler)
{
    // After destruction no handler is stored, since no event follows.
    if (!m_window)
        return;
    // The three GTK signals are connected only with the first handler, so each event runs emit
    // once, however many handlers there are.
    if (m_event_handlers.empty()) {
        auto connect = [this](const char* signal, GCallback callback) {
            m_signals.emplace_back(m_window, g_signal_connect(m_window, signal, callback, this));
        };
        connect("configure-event", G_CALLBACK(WebviewWindowSignals::configure));
        connect("delete-event", G_CALLBACK(WebviewWindowSignals::delete_event));
        connect("focus-in-event", G_CALLBACK(WebviewWindowSignals::focus_in));
    }
    m_event_handlers.push_back(std::move(handler));
}

} // namespace quorvane_desktop::platform
