#pragma once

#include "platform/base/result.h"
#include "platform/updater/feed.h"
#include "platform/updater/minisign.h"
#include "platform/updater/seams.h"
#include "platform/updater/version.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvane_desktop::platform::updater {

// Checks one feed, and downloads, verifies and installs what it offers. Error texts are descriptions of the
// failure without any prefix. Blocking: for a thread that may wait.
class Updater {
public:
    // Fails when the running version is no semantic version. The key is read only when a package is to be
    // verified, so a check of the feed works whatever the key is. Transfers go through the proxy the environment
    // names, as every client of the shell does, and stop as soon as the stop token of the calling thread is stopped.
    static Result<Updater> create(
        std::string endpoint, std::string pubkey, std::string_view current_version, UpdaterSeams seams = {});

    // The release that the feed offers when it is newer than the running version, else none.
    Result<std::optional<Release>> check() const;

    // Downloads the release's package into a private temporary folder, stopping at the size the feed promised,
    // verifies its signature against the key, and installs it in the place of the running tree. A key that is no
    // minisign public key fails here, before anything is downloaded. Nothing is extracted before the signature
    // holds; on any error the running tree stays as it was.
    Result<void> download_and_install(const Release& release) const;

    // The executable to start after a successful installation.
    const std::filesystem::path& installed_executable() const { return m_installed_executable; }

private:
    Updater() = default;

    std::string m_endpoint;
    std::string m_pubkey;
    Version m_current;
    UpdaterSeams m_seams;
    mutable std::filesystem::path m_installed_executable;
};

} // namespace quorvane_desktop::platform::updater
