#pragma once

#include "support/wait.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace quorvane_desktop::harness {

using testkit::wait_until;

// Pages served at quorvane://localhost<path> by the harness's contexts (shared by every view of the process).
void serve_page(std::string path, std::string html, std::string content_type = "text/html");

// The bridge extension, none, or the forger (a renderer that claims the app's origin from any page).
enum class Extension { loaded, absent, forger };

// One real WebKitWebView in a toplevel window, on a context of the harness: the sandboxed one that loads the
// bridge extension from the build folder, or one without any extension (for page scripts against a stand-in).
class WebViewHarness {
public:
    explicit WebViewHarness(Extension extension = Extension::loaded);
    ~WebViewHarness();
    WebViewHarness(const WebViewHarness&) = delete;
    WebViewHarness& operator=(const WebViewHarness&) = delete;

    WebKitWebView* view() const { return m_view; }
    static WebKitWebContext* context(Extension extension);

    // A script run at the start of every main-frame document (or of every frame), in the order added.
    void add_script(const std::string& source, bool all_frames = false);

    // Loads uri and waits until the load finished; false on failure or time-out.
    bool load(const std::string& uri);
    // Loads html as if it came from base_uri (no request is made).
    bool load_html(const std::string& html, const std::string& base_uri);
    bool reload();

    // Runs body as an async function in the page and returns its JSON result; an exception gives
    // {"exception": message}.
    nlohmann::json run(const std::string& body, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Starts body without waiting for it.
    void start(const std::string& body);

    // Destroys the window and its view (the view can no longer be used).
    void destroy();

private:
    bool wait_for_load();
    void settle();

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_loaded = false;
    bool m_failed = false;
};

} // namespace quorvane_desktop::harness
