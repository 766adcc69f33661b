#pragma once

#include "support/wait.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvane_desktop::testkit {

using namespace std::chrono_literals;

// Runs body as an async function in the page's main frame and gives its result as JSON text (none when the
// call failed or the deadline passed). "error:" + message when it threw.
std::optional<std::string> call_js(
    WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 20s);

// Starts script in the view's page, where it closes the view's own window, and waits until seen holds: what the
// test can see of the close (the window gone, the event heard). The script's answer is never awaited, since the
// window it closes may take that answer along.
bool close_from_page(WebKitWebView* view, const std::string& script, const std::function<bool()>& seen,
    std::chrono::milliseconds timeout = 20s);

// Waits until the view finished loading its current page.
bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout = 20s);

} // namespace quorvane_desktop::testkit
