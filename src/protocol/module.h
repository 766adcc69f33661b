#pragma once

#include "core/module.h"

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace protocol {

// Registers Site: the app folder and the configured response headers that are valid HTTP fields.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace protocol
} // namespace quorvane_desktop
