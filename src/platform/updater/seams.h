#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvane_desktop::platform::updater {

// What a test build of the shell changes about the updater, handed to it as an option; a shipped build leaves both
// empty.
struct UpdaterSeams {
    // Certificates that the feed and package downloads trust instead of the system's.
    std::optional<std::filesystem::path> trusted_certificates;
    // Called as an installation or a trial start reaches each named step, so that a test can cut it off there as a
    // power cut would.
    std::function<void(std::string_view step)> at_step;

    void step(std::string_view name) const
    {
        if (at_step)
            at_step(name);
    }
};

} // namespace quorvane_desktop::platform::updater
