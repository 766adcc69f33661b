#pragma once

#include "core/module.h"

#include <optional>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace updates {

struct Feed;

// The update feed of "shell.json": kept only with an "https://" address and a key that is not blank.
std::optional<Feed> feed_from(const ShellConfig& config);

// Registers Updates: the feed, and the path of "updates.json" in the per-user data folder.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace updates
} // namespace quorvane_desktop
