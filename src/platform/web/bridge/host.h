#pragma once

#include "platform/base/result.h"
#include "platform/web/bridge/invocation.h"

#include <cstdint>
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

// Hands one relayed message to view's page, as data: the page's relay handler is called with the relay id, the message
// parsed from json_text and an object holding key as "id" (or the page answers "missing" itself where it has none).
// done hears whether that call was made, or why not. Main thread.
void relay_to_page(WebKitWebView* view, std::uint64_t id, const std::string& json_text, const std::string& key,
    std::function<void(Result<void>)> done);

} // namespace bridge
} // namespace quorvane_desktop::platform
