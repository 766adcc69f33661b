#pragma once

#include "platform/web/scheme.h"

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace protocol {

// Hands each request of the app content scheme to a thread of its own, which answers it from the app folder.
void app_scheme_handler(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder);

} // namespace protocol
} // namespace quorvane_desktop
