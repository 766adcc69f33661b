#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <string>

namespace quorvane_desktop::platform::updater {

enum class EntryKind {
    file,
    folder,
    symlink,
    hardlink,
    // Devices, pipes and sockets.
    special,
};

// One entry of a package as the archive names it.
struct PackageEntry {
    std::string path;
    EntryKind kind = EntryKind::file;
    std::string link_target;
};

// Whether an entry may be written into the fresh tree: a relative path without "..", a file, folder or symbolic link,
// and a link that leads to a place inside the tree. The error describes the refused entry.
Result<void> check_entry(const PackageEntry& entry);

// Writes a tar.gz package read from fd into the folder into, which must exist, be empty, and be named by a path
// without links (its real path); every entry is checked first, and libarchive's own guards against writing through
// links and "..". Then every file and folder written is synced. On an error what was written stays for the caller
// to remove.
Result<void> extract_package(int fd, const std::filesystem::path& into);

// Syncs every file and folder of a tree, not following links.
Result<void> sync_tree(const std::filesystem::path& root);

} // namespace quorvane_desktop::platform::updater
