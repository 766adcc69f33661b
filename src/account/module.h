#pragma once

#include "core/command.h"
#include "core/module.h"

#include <span>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace account {

// The account commands: status, sign-in, cancel, sign-out and the approval page.
std::span<const CommandRow> commands();

// Registers Account: the website, the credential store's service, the device label and whether sign-in is on.
void install(platform::App& app, const SetupInputs& inputs);

} // namespace account
} // namespace quorvane_desktop
