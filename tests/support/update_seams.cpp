/*
 * Builds updater seams for tests. killed_at installs an at_step hook that sends SIGKILL when the
 * updater reports the named step. update_seams_from_environment uses that hook only when
 * QV_TEST_UPDATE_STOP_AT is set and non-empty, then adds QV_TEST_UPDATE_CA as the trusted
 * certificate path.
 */
#include "support/update_seams.h"

#include <csignal>
#include <cstdlib>

namespace quorvane_desktop::testkit {

platform::updater::UpdaterSeams killed_at(std::string step)
{
    platform::updater::UpdaterSeams seams;
    seams.at_step = [step = std::move(step)](std::string_view reached) {
        if (reached == step)
            std::raise(SIGKILL);
    };
    return seams;
}

platform::updater::UpdaterSeams update_seams_from_environment()
{
    platform::updater::UpdaterSeams seams;
    if (const char* stop_at = std::getenv("QV_TEST_UPDATE_STOP_AT"); stop_at && *stop_at)
        seams = killed_at(stop_at);
    if (const char* file = std::getenv("QV_TEST_UPDATE_CA"); file && *file)
        seams.trusted_certificates = std::filesystem::path(file);
    return seams;
}

} // namespace quorvane_desktop::testkit
