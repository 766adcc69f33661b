#include "platform/updater/install.h"

#include "config/app_config.h"
#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"
#include "platform/fs/own_file.h"
#include "platform/fs/paths.h"
#include "platform/updater/package.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::platform::updater {

namespace fs = std::filesystem;

namespace {

std::string system_text(std::string_view what, const fs::path& path, int error)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Only these names may stand in a tree that is replaced whole, so that a shared prefix never is.
bool holds_only(const fs::path& folder, const std::set<std::string>& allowed)
{
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!allowed.contains(it->path().filename().string()))
            return false;
    }
    return !error;
}

void sync_folder(const fs::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)::fsync(fd.get());
}

// Exchanges the two trees in one step where the file system can; elsewhere in three renames, with a moment in which
// root is missing.
Result<void> exchange(const fs::path& other, const fs::path& root)
{
    if (::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
        sync_folder(root.parent_path());
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
        return failure(system_text("cannot exchange", root, errno));
    fs::path aside = other;
    aside += ".aside";
    if (::rename(root.c_str(), aside.c_str()) != 0)
        return failure(system_text("cannot move", root, errno));
    if (::rename(other.c_str(), root.c_str()) != 0) {
        const int error = errno;
        (void)::rename(aside.c_str(), root.c_str());
        return failure(system_text("cannot move", other, error));
    }
    (void)::rename(aside.c_str(), other.c_str());
    sync_folder(root.parent_path());
    return {};
}

void remove_tree(const fs::path& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
    sync_folder(path.parent_path());
}

std::optional<std::string> read_marker(const fs::path& root)
{
    return read_own_file(root / std::string(trial_marker));
}

} // namespace

Result<InstallTree> tree_at(const fs::path& root)
{
    const std::string executable(config::executable_name);
    const std::string product(config::product_name);
    std::error_code error;
    InstallTree tree { root, root / "bin" / executable };
    if (!fs::is_regular_file(tree.executable, error) || !fs::is_directory(root / "lib" / product, error))
        return failure(root.string() + " is no installed tree of " + product);
    if (!holds_only(root, { "bin", "lib", "share", std::string(trial_marker) })
        || !holds_only(root / "bin", { executable }) || !holds_only(root / "lib", { product }))
        return failure(root.string() + " holds more than " + product + ", so it is not replaced");
    return tree;
}

Result<InstallTree> running_tree()
{
    const auto exe_dir = paths::executable_dir();
    if (!exe_dir || exe_dir->filename() != "bin")
        return failure("this copy of " + std::string(config::product_name) + " does not run from an installed tree");
    return tree_at(exe_dir->parent_path());
}

fs::path other_tree_path(const fs::path& root)
{
    return root.parent_path() / ("." + root.filename().string() + ".swap");
}

std::string scratch_folder_pattern()
{
    return std::string(config::executable_name) + "-update-XXXXXX";
}

UniqueFd lock_folder(const fs::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fd;
    int locked = 0;
    do
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return fd;
    const int error = errno;
    fd.reset();
    errno = error;
    return fd;
}

namespace {

// mkdtemp's six characters are letters and digits.
bool is_scratch_name(std::string_view name)
{
    const std::string pattern = scratch_folder_pattern();
    const std::string_view stem = std::string_view(pattern).substr(0, pattern.size() - 6);
    if (name.size() != pattern.size() || !name.starts_with(stem))
        return false;
    return std::ranges::all_of(name.substr(stem.size()), [](char c) { return is_ascii_alphanumeric(c); });
}

void remove_scratch_folders()
{
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error)
        return;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
        if (is_scratch_name(it->path().filename().string()))
            found.push_back(it->path());
    }
    for (const auto& folder : found) {
        struct stat info { };
        // Another user's folders, and anything not a folder of its own, are not ours to remove.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (const auto lock = lock_folder(folder))
            fs::remove_all(folder, error);
    }
}

} // namespace

void remove_update_leftovers(const std::optional<fs::path>& root)
{
    remove_scratch_folders();
    if (!root)
        return;
    const fs::path other = other_tree_path(*root);
    std::error_code error;
    if (fs::symlink_status(other, error).type() != fs::file_type::directory)
        return;
    // An installation holds the running tree's lock while it stages; the marker, read under the lock, says that the
    // tree beside is the old one of an update on trial.
    const auto lock = lock_folder(*root);
    if (!lock || read_marker(*root))
        return;
    remove_tree(other);
}

Result<void> install_package(const InstallTree& tree, int package_fd, const UpdaterSeams& seams)
{
    const fs::path other = other_tree_path(tree.root);
    // Held until the new tree has taken the place of this one, so that no start takes the staged tree for a
    // leftover. Only a start that clears what an earlier update left holds it otherwise, and only for that.
    const auto lock = lock_folder(tree.root);
    if (!lock)
        return failure(errno == EWOULDBLOCK ? "another start of " + std::string(config::product_name) + " is clearing "
                    + tree.root.string() + "; try again in a moment"
                                            : system_text("cannot lock", tree.root, errno));
    if (read_marker(tree.root))
        return failure("the update installed before has not started yet");
    std::error_code error;
    if (fs::symlink_status(other, error).type() != fs::file_type::not_found)
        remove_tree(other);

    struct stat root_info { };
    if (::stat(tree.root.c_str(), &root_info) != 0)
        return failure(system_text("cannot read", tree.root, errno));
    seams.step("staging");
    if (::mkdir(other.c_str(), 0700) != 0)
        return failure(system_text("cannot create", other, errno));
    auto written = [&]() -> Result<void> {
        const fs::path real = fs::canonical(other, error);
        if (error)
            return failure("cannot resolve " + other.string() + ": " + error.message());
        QV_TRY(extract_package(package_fd, real));
        seams.step("extracted");
        if (auto whole = tree_at(real); !whole)
            return failure("the package holds no installed tree of " + std::string(config::product_name));
        QV_TRY(write_own_file(real / std::string(trial_marker), "installed"));
        if (::chmod(real.c_str(), root_info.st_mode & 07777) != 0)
            return failure(system_text("cannot set the mode of", real, errno));
        sync_folder(real);
        sync_folder(real.parent_path());
        seams.step("marked");
        return {};
    }();
    if (!written) {
        remove_tree(other);
        return written;
    }
    if (auto swapped = exchange(other, tree.root); !swapped) {
        remove_tree(other);
        return swapped;
    }
    seams.step("exchanged");
    return {};
}

TrialState begin_trial(const fs::path& root, const UpdaterSeams& seams, UniqueFd* hold)
{
    const auto marker = read_marker(root);
    if (!marker)
        return TrialState::none;
    // The process that starts a new tree holds the tree's lock until the tree came up, so a lock that nobody holds
    // means that its start ended (or this very process came back here through a restart, which let the lock go)
    // without confirming. A process id in the marker would not tell: a dead starter's id is soon another process's.
    auto lock = lock_folder(root);
    if (!lock)
        return TrialState::none;
    if (*marker == "installed") {
        if (write_own_file(root / std::string(trial_marker), "starting " + std::to_string(::getpid())))
            seams.step("trial");
        if (hold)
            *hold = std::move(lock);
        return TrialState::on_trial;
    }
    return roll_back(root, seams) ? TrialState::rolled_back : TrialState::none;
}

Result<void> confirm_trial(const fs::path& root, const UpdaterSeams& seams)
{
    const fs::path marker = root / std::string(trial_marker);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return failure(system_text("cannot remove", marker, errno));
    sync_folder(root);
    seams.step("confirmed");
    remove_tree(other_tree_path(root));
    return {};
}

Result<void> roll_back(const fs::path& root, const UpdaterSeams& seams)
{
    const fs::path other = other_tree_path(root);
    if (!tree_at(other)) {
        // Nothing to go back to: the new tree stays and is not tried again.
        (void)::unlink((root / std::string(trial_marker)).c_str());
        return failure("no earlier tree to put back beside " + root.string());
    }
    QV_TRY(exchange(other, root));
    seams.step("rolled-back");
    remove_tree(other);
    return {};
}

RunningTree::RunningTree(UpdaterSeams seams)
    : m_seams(std::move(seams))
{
}

void RunningTree::settle(char** argv)
{
    const auto tree = running_tree();
    if (!tree)
        return;
    UniqueFd starting;
    switch (begin_trial(tree->root, m_seams, &starting)) {
    case TrialState::none:
        return;
    case TrialState::on_trial: {
        std::lock_guard lock(m_mutex);
        m_tree_on_trial = tree->root;
        m_trial_lock = std::move(starting);
        return;
    }
    case TrialState::rolled_back:
        std::fflush(nullptr);
        ::execv(tree->executable.c_str(), argv);
        // The old tree is back in place but cannot be executed either; this process goes on as it is.
        return;
    }
}

void RunningTree::confirm()
{
    std::optional<fs::path> root;
    UniqueFd starting;
    {
        std::lock_guard lock(m_mutex);
        root = std::exchange(m_tree_on_trial, std::nullopt);
        starting = std::move(m_trial_lock);
    }
    if (root)
        (void)confirm_trial(*root, m_seams);
    starting.reset();
    const auto tree = running_tree();
    remove_update_leftovers(tree ? std::optional<fs::path>(tree->root) : std::nullopt);
}

void RunningTree::request_restart(fs::path executable)
{
    std::lock_guard lock(m_mutex);
    m_restart_executable = std::move(executable);
}

void RunningTree::exec_requested_restart(char** argv)
{
    std::optional<fs::path> executable;
    {
        std::lock_guard lock(m_mutex);
        executable = m_restart_executable;
    }
    if (!executable)
        return;
    m_seams.step("restarting");
    std::fflush(nullptr);
    ::execv(executable->c_str(), argv);
    const int error = errno;
    const fs::path root = executable->parent_path().parent_path();
    if (read_marker(root) && roll_back(root, m_seams))
        ::execv(executable->c_str(), argv);
    std::fprintf(stderr, "%s cannot start again: %s\n", executable->c_str(), std::strerror(error));
    ::_exit(1);
}

} // namespace quorvane_desktop::platform::updater
