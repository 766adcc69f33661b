#pragma once

#include "platform/base/result.h"

#include <string>

namespace quorvane_desktop::platform {

// Opens address in the person's default program for its scheme (the default browser for web addresses). Called
// off the main thread; it waits until the launch was asked for on the main thread. Fails with the launcher's text.
Result<void> open_url(const std::string& address);

// The same without waiting or an answer, from any thread, the main thread included; a failure is dropped.
void open_url_in_background(const std::string& address);

} // namespace quorvane_desktop::platform
