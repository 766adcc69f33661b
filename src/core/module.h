#pragma once

#include "core/shell_config.h"
#include "platform/updater/seams.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace quorvane_desktop {

// What a test build changes about the shell's rules, handed in by its own main; the shipped program leaves it empty.
struct ShellSeams {
    platform::updater::UpdaterSeams updater;
    // How long a relay waits for the hub page, instead of two minutes.
    std::optional<std::chrono::milliseconds> relay_limit;
    // How long a credential-store call may take, instead of ten seconds.
    std::optional<std::chrono::milliseconds> credential_store_limit;
};

// What the install steps of the modules read while setup registers their managed states. Each step asks the path
// service itself for the per-user folders it needs.
struct SetupInputs {
    std::filesystem::path app_folder;
    const ShellConfig& config;
    const ShellSeams& seams;
};

} // namespace quorvane_desktop
