#pragma once

#include "core/command.h"
#include "core/module.h"

#include <span>

namespace quorvane_desktop::windows {

// The page commands of the suite's windows, and the launch files of every page window.
std::span<const CommandRow> commands();

// Registers Suite: the app folder, the suite flag, and the places read from "places.json".
void install(platform::App& app, const SetupInputs& inputs);

} // namespace quorvane_desktop::windows
