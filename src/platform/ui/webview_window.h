#pragma once

#include "platform/base/gobject.h"
#include "platform/base/result.h"
#include "platform/ui/download.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkInfoBar GtkInfoBar;
typedef struct _GtkLabel GtkLabel;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkApplication GtkApplication;

namespace quorvane_desktop::platform {

class WebviewWindow;

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

// What a page asked for in window.open's features, in logical pixels; an absent member was not asked for.
struct WindowFeatures {
    std::optional<Size> size;
    std::optional<Position> position;
};

// Answers whether the view may load url (true) or the load is cancelled (false). Main thread.
using NavigationHandler = std::function<bool(const std::string& url)>;
// Answers a page's request for a new window with a window built as a related view of opener (not yet shown), or
// null to refuse. Main thread.
using NewWindowHandler = std::function<std::shared_ptr<WebviewWindow>(const std::string& url, WebKitWebView* opener)>;
// Places a window built for a page's request just before it is shown, once the requested size and place (given to
// the handler too) were applied.
using PlacementHandler = std::function<void(WebviewWindow& window, const WindowFeatures& features)>;
// Called with the page's new document title. Main thread.
using TitleHandler = std::function<void(WebviewWindow& window, const std::string& title)>;

// What the window system told a window. Moves and resizes come as one kind; the first report of where a new window
// came up is none. A close request is followed by the window's destruction, which is final.
enum class WindowEvent { moved_or_resized, close_requested, destroyed, focus_gained };
// Main thread. The window is still registered for every event but destroyed, which comes after it is gone from the
// app's windows.
using WindowEventHandler = std::function<void(WebviewWindow& window, WindowEvent event)>;

// Everything a window is made with. Setters return the builder so calls chain.
class WebviewWindowBuilder {
public:
    WebviewWindowBuilder(std::string label, std::string url);

    WebviewWindowBuilder& title(std::string title);
    // Runs at the start of every document of the main frame, before the page's own scripts, in the order added.
    // The app hands them to the page when it opens the window; a related view runs none, as it shares its opener's
    // content.
    WebviewWindowBuilder& main_frame_script(std::string source);
    WebviewWindowBuilder& inner_size(Size size);
    WebviewWindowBuilder& min_inner_size(Size size);
    WebviewWindowBuilder& position(Position position);
    WebviewWindowBuilder& maximized(bool maximized);
    WebviewWindowBuilder& resizable(bool resizable);
    WebviewWindowBuilder& centered(bool centered);
    WebviewWindowBuilder& transient_for(std::shared_ptr<WebviewWindow> parent);
    // Makes the new view share its opener's web process (required for views returned from "create").
    WebviewWindowBuilder& related_view(WebKitWebView* view);
    // Decides where the page's downloads go; without one they go to the download folder unasked.
    WebviewWindowBuilder& on_download(DownloadHandler handler);
    WebviewWindowBuilder& on_navigation(NavigationHandler handler);
    WebviewWindowBuilder& on_new_window(NewWindowHandler handler);
    WebviewWindowBuilder& on_title_changed(TitleHandler handler);
    // For a related view: the view loads what its opener asked for and the window is shown when the page is ready,
    // after handler placed it.
    WebviewWindowBuilder& on_placement(PlacementHandler handler);
    // Whether the page's commands reach the app; windows that must not speak for the app turn it off.
    WebviewWindowBuilder& page_commands(bool enabled);

    const std::string& label() const { return m_label; }
    bool page_commands() const { return m_page_commands; }
    const std::vector<std::string>& main_frame_scripts() const { return m_scripts; }
    bool is_related() const { return m_related_view != nullptr; }

    // Builds the window in context, not yet loaded or shown: whoever keeps the windows registers it first and then
    // calls start(). on_destroyed runs when the window system destroyed it, before its destroyed event. Main thread.
    std::shared_ptr<WebviewWindow> build(
        WebKitWebContext* context, GtkApplication* application, std::function<void(WebviewWindow&)> on_destroyed) const;

private:
    friend class WebviewWindow;
    std::string m_label;
    std::string m_url;
    std::string m_title;
    std::vector<std::string> m_scripts;
    std::optional<Size> m_inner_size;
    std::optional<Size> m_min_inner_size;
    std::optional<Position> m_position;
    bool m_maximized = false;
    bool m_resizable = true;
    bool m_centered = false;
    std::shared_ptr<WebviewWindow> m_parent;
    WebKitWebView* m_related_view = nullptr;
    DownloadHandler m_download_handler;
    NavigationHandler m_navigation_handler;
    NewWindowHandler m_new_window_handler;
    TitleHandler m_title_handler;
    PlacementHandler m_placement_handler;
    bool m_page_commands = true;
};

// A native window holding one web view. Main-thread only, except eval().
class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
public:
    ~WebviewWindow();
    WebviewWindow(const WebviewWindow&) = delete;
    WebviewWindow& operator=(const WebviewWindow&) = delete;

    const std::string& label() const { return m_label; }
    // Null once the window was destroyed.
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }
    bool is_closed() const { return m_window == nullptr; }

    // Evaluates script in the page; callable from any thread. done, when given, hears on the main thread whether it
    // ran: the error text when the window was gone or the evaluation failed; without it errors are ignored.
    void eval(std::string script, std::function<void(Result<void>)> done = nullptr);
    // The same from the main thread, sent at once: the page runs it before anything sent to it afterwards, such as
    // the answer of the command that is running.
    void eval_now(const std::string& script);

    // Loads the page and shows the window; a related view is loaded by its opener's request and shown when ready.
    void start();
    void show();
    void close();
    void unminimize();
    void focus();
    std::optional<bool> is_fullscreen() const;
    void set_fullscreen(bool on);
    bool is_maximized() const;
    // Whether the window holds the input focus.
    bool is_active() const;
    std::string title() const;
    void set_title(const std::string& title);
    // Logical to physical pixels: the window's scale factor, 1 before the window can tell.
    int scale_factor() const;

    // Geometry of the window with its frame, in physical pixels; none before the window can tell.
    std::optional<Position> outer_position() const;
    std::optional<Size> outer_size() const;
    // The size of the window's content without its frame, in physical pixels.
    std::optional<Size> inner_size() const;
    // Moves the frame's corner to position, in physical pixels.
    void set_outer_position(Position position);
    // Resizes so that the window with its frame measures size, in physical pixels, as far as the frame is known.
    void set_outer_size(Size size);

    // Calls handler after each change of the window's size or place, as the window system reports it.
    void on_moved_or_resized(std::function<void()> handler);
    // Calls handler with every event of the window, in the order the window system reports them.
    void on_window_event(WindowEventHandler handler);

    // What the window tells about its page in the bar above it (such as that the page ended and was reloaded), while
    // it shows; none when it shows nothing.
    std::optional<std::string> notice() const;

    // A page whose process ends on its own is reloaded this many times in a window's life; after that, only when the
    // person asks.
    static constexpr int automatic_reloads = 3;

    // The handler the window was built with, or none.
    const DownloadHandler& download_handler() const { return m_download_handler; }

private:
    friend class WebviewWindowBuilder;
    friend struct WebviewWindowSignals;
    explicit WebviewWindow(std::string label);
    static void on_destroy(GtkWindow*, gpointer self) noexcept;
    void connect_handlers(bool related);
    void emit(WindowEvent event);
    // The frame's corner and size in physical pixels.
    std::optional<std::pair<Position, Size>> frame() const;
    void show_notice(const std::string& text);

    std::string m_label;
    std::string m_start_url;
    bool m_related = false;
    std::function<void(WebviewWindow&)> m_on_destroyed;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    SignalConnection m_destroy_connection;
    DownloadHandler m_download_handler;
    NavigationHandler m_navigation_handler;
    NewWindowHandler m_new_window_handler;
    TitleHandler m_title_handler;
    PlacementHandler m_placement_handler;
    std::vector<WindowEventHandler> m_event_handlers;
    std::optional<std::pair<Position, Size>> m_last_geometry;
    std::optional<std::pair<Position, Size>> m_requested_geometry;
    std::vector<SignalConnection> m_signals;
    GtkInfoBar* m_notice = nullptr;
    GtkLabel* m_notice_text = nullptr;
    int m_pages_ended = 0;
};

} // namespace quorvane_desktop::platform
