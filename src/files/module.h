#pragma once

#include "core/command.h"
#include "core/module.h"

#include <span>

namespace quorvane_desktop::files {

// The page commands of local files.
std::span<const CommandRow> commands();

// Registers Grants (read from "grants.json" in the per-user data folder) and an empty Launch.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace quorvane_desktop::files
