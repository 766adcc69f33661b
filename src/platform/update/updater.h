#pragma once

#include "platform/base/result.h"
#include "platform/update/feed.h"
#include "platform/update/minisign.h"
#include "platform/update/version.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvane_desktop::platform::update {

// Checks one feed, and downloads, verifies and installs what it offers. Error texts are descriptions of the
// failure without any prefix. Blocking: for a thread that may wait.
class Updater {
public:
    // Fails when the key is no minisign public key or the running version is no semantic version. A transfer stops
    // as soon as cancelled turns true.
    static Result<Updater> create(std::string endpoint, std::string_view pubkey, std::string_view current_version,
        std::shared_ptr<const std::atomic<bool>> cancelled);

    // The release that the feed offers when it is newer than the running version, else none.
    Result<std::optional<Release>> check() const;

    // Downloads the release's package into a private temporary folder, stopping at the size the feed promised,
    // verifies its signature against the key, and installs it in the place of the running tree. Nothing is
    // extracted before the signature holds; on any error the running tree stays as it was.
    Result<void> download_and_install(const Release& release) const;

    // The executable to start after a successful installation.
    const std::filesystem::path& installed_executable() const { return m_installed_executable; }

private:
    Updater() = default;

    std::string m_endpoint;
    PublicKey m_key;
    Version m_current;
    std::shared_ptr<const std::atomic<bool>> m_cancelled;
    mutable std::filesystem::path m_installed_executable;
};

} // namespace quorvane_desktop::platform::update
