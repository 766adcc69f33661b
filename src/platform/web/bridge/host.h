#pragma once

#include "platform/web/bridge/invocation.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvane_desktop::platform {

class App;
class WebviewWindow;

namespace bridge {

// Points the context at the web-process extension (and lets the sandboxed web process reach its folder).
// Call before the first web view is made.
void configure_web_context(WebKitWebContext* context, const std::filesystem::path& extensions_dir);

// Whether an admitted page gets the invoke object.
enum class Invoke { defined, absent };

// Admits view's page as one of the shell's own: each of its main-frame documents gets the invoke object (when asked
// for) and then runs scripts, in order, before any script of its own. Call before the view's first load; it holds
// again for the page a later web process makes after a crash. A view never admitted, such as a popup's, gets none
// of it. Main thread.
void admit(WebKitWebView* view, std::vector<std::string> scripts, Invoke invoke);

// Starts receiving the page's commands of window's view; each becomes an Invocation for app.dispatch().
void attach(App& app, const std::shared_ptr<WebviewWindow>& window);

// The same for any view: every command of view goes to dispatch on the main thread, carrying window (which may
// be null for a view that belongs to no WebviewWindow). The window is held weakly; once it is gone, commands are
// refused. Main thread.
using Dispatch = std::function<void(Invocation)>;
void attach_view(WebKitWebView* view, const std::shared_ptr<WebviewWindow>& window, Dispatch dispatch);

} // namespace bridge
} // namespace quorvane_desktop::platform
