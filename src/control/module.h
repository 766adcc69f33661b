#pragma once

#include "core/module.h"

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace control {

// Registers an empty Control: no token, no running server, no waiting relays.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace control
} // namespace quorvane_desktop
