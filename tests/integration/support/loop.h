#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvane_desktop::testkit {

using namespace std::chrono_literals;

// Spins the default main context until cond holds or the deadline passes; never sleeps.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);

// Runs body as an async function in the page's main frame and gives its result as JSON text (none when the
// call failed or the deadline passed). "error:" + message when it threw.
std::optional<std::string> call_js(
    WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 20s);

// Waits until the view finished loading its current page.
bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout = 20s);

} // namespace quorvane_desktop::testkit
