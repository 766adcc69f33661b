#pragma once

#include "core/module.h"
#include "platform/web/app.h"

namespace quorvane_desktop {

// What the shell registers with the application: single instance with its second-launch callback, window
// state for "main", the app content scheme, the command dispatcher and the setup step.
platform::AppOptions shell_app_options();

// The program: builds the application, runs its loop and ends the process with the loop's exit status. A test build
// hands its seams in; the shipped program none.
[[noreturn]] void run_shell(int argc, char** argv, ShellSeams seams = {});

bool is_main_label(const char* label, unsigned long length);

} // namespace quorvane_desktop
