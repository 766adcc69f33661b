#pragma once

#include "core/module.h"

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace account {

// Registers Account: the website, the credential store's service, and whether sign-in is on.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace account
} // namespace quorvane_desktop
