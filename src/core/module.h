#pragma once

#include "core/shell_config.h"

#include <filesystem>

namespace quorvane_desktop {

// What the install steps of the modules read while setup registers their managed states. Each step asks the path
// service itself for the per-user folders it needs.
struct SetupInputs {
    std::filesystem::path app_folder;
    const ShellConfig& config;
};

} // namespace quorvane_desktop
