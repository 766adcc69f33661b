#pragma once

#include "core/command.h"
#include "core/module.h"

#include <span>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace updates {

// The rows of qv_updates_status, qv_updates_set_auto and qv_updates_check.
std::span<const CommandRow> commands();

// Registers Updates (the feed, "updates.json" and the stored choice read from it), then starts the automatic check
// when it is on.
void install(platform::App& app, const SetupInputs& inputs);

// The main window is up: an update installed before has started for good.
void main_window_opened(platform::App& app);

} // namespace updates
} // namespace quorvane_desktop
