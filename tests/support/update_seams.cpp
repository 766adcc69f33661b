// The seams of the updater in a test build: the feed and packages are served by a loopback server whose throw-away
// certificate the test names, and an installation can be cut off at a named step as a power cut would.
#include "platform/update/seams.h"

#include <csignal>
#include <cstdlib>

namespace quorvane_desktop::platform::update {

std::optional<std::filesystem::path> trusted_certificates_override()
{
    const char* file = std::getenv("QV_TEST_UPDATE_CA");
    if (!file || !*file)
        return std::nullopt;
    return std::filesystem::path(file);
}

void on_install_step(std::string_view step)
{
    const char* stop_at = std::getenv("QV_TEST_UPDATE_STOP_AT");
    if (stop_at && step == stop_at)
        std::raise(SIGKILL);
}

} // namespace quorvane_desktop::platform::update
