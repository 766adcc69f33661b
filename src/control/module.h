#pragma once

#include "core/command.h"
#include "core/module.h"

#include <span>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace control {

// The rows of the hub's control commands and of the relay's reply.
std::span<const CommandRow> commands();

// Registers an empty Control (no token, no running server, no waiting relays); when the shell goes, waiting relays
// are answered and the endpoint stops.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace control
} // namespace quorvane_desktop
