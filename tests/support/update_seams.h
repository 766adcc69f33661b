#pragma once

#include "platform/updater/seams.h"

#include <string>

namespace quorvane_desktop::testkit {

// Seams that end the process with SIGKILL as the updater reaches step, as a power cut would.
platform::updater::UpdaterSeams killed_at(std::string step);

// The seams of the test build, from the environment its test starts it with: QV_TEST_UPDATE_CA names the loopback
// server's throw-away certificate that the feed and packages are trusted by, QV_TEST_UPDATE_STOP_AT the step to be
// killed at.
platform::updater::UpdaterSeams update_seams_from_environment();

} // namespace quorvane_desktop::testkit
