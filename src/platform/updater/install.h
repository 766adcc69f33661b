#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/updater/seams.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::platform::updater {

// An installed tree of the application: root/bin/<executable> and root/lib/<product>/, with a "share" folder for the
// desktop entry at most beside them. Only a tree that holds nothing else is ever replaced, so that an installation
// into a shared prefix such as /usr is never swapped out whole.
struct InstallTree {
    std::filesystem::path root;
    std::filesystem::path executable;
};

Result<InstallTree> tree_at(const std::filesystem::path& root);

// The tree the running executable belongs to; an error for a build folder or a shared prefix.
Result<InstallTree> running_tree();

// The one folder beside the tree that the installer uses: the new tree is written there, and after the swap it holds
// the old tree until the new one has started once.
std::filesystem::path other_tree_path(const std::filesystem::path& root);

// The name of a private folder that a download is kept in, under the system's temporary folder, as a pattern for
// mkdtemp: "<executable>-update-XXXXXX".
std::string scratch_folder_pattern();

// Holds the lock that says a folder is still worked in (a download's folder, a tree being replaced): a kill or a
// power cut ends it, so that the next start knows a folder that nobody works in any more. Never waits: empty (errno
// set) when the folder cannot be opened or somebody else holds it.
UniqueFd lock_folder(const std::filesystem::path& folder);

// Removes what an update cut short by a kill or a power cut left behind: this user's download folders in the
// temporary folder, and a tree staged beside root that never took its place. Only folders of exactly the names the
// updater makes, that nobody works in any more; the tree beside root stays while root is an update on trial, whose
// old tree it is.
void remove_update_leftovers(const std::optional<std::filesystem::path>& root);

// The file in a new tree that says it has not started yet ("installed") or is starting ("starting <pid>").
inline constexpr std::string_view trial_marker = ".update-trial";

// Puts the package's tree in the place of tree: extracted into the folder beside it, marked as on trial, synced,
// then exchanged with the installed tree in one rename, so that at every moment one whole tree stands at root.
// Errors are the installer's descriptions; a failure before the exchange leaves the running tree untouched and
// removes what was written.
Result<void> install_package(const InstallTree& tree, int package_fd, const UpdaterSeams& seams = {});

enum class TrialState {
    // No new tree waits to be confirmed.
    none,
    // This start is the first of a new tree; confirm_trial once it is up.
    on_trial,
    // The new tree had started before and never came up: the old one is back at root and should be started.
    rolled_back,
};

// Called first thing at start-up with the tree the process runs from. For on_trial, hold (when given) receives the
// tree's lock, which says that this process is starting the new tree; kept until confirm_trial, it keeps every
// other start from taking the trial for one that never came up. Without hold the lock goes at return.
TrialState begin_trial(const std::filesystem::path& root, const UpdaterSeams& seams = {}, UniqueFd* hold = nullptr);

// The new tree came up: it stays, and the old tree beside it goes.
Result<void> confirm_trial(const std::filesystem::path& root, const UpdaterSeams& seams = {});

// Puts the old tree back at root and removes the new one.
Result<void> roll_back(const std::filesystem::path& root, const UpdaterSeams& seams = {});

// The tree this process runs from, over one run of the shell: settled first thing at start, kept once the shell is
// up, and left for a newly installed one by the restart at the end. Made by the start-up with the run's seams.
class RunningTree {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::platform::updater::RunningTree";

    explicit RunningTree(UpdaterSeams seams = {});
    RunningTree(const RunningTree&) = delete;
    RunningTree& operator=(const RunningTree&) = delete;

    const UpdaterSeams& seams() const { return m_seams; }

    // For start-up, with the process's own arguments: a new tree that failed to come up before is replaced by the
    // old one, which is then executed in this process; otherwise this start is remembered as the new tree's trial
    // when it is one.
    void settle(char** argv);
    // The running shell came up: a tree on trial stays for good, and what updates cut short left behind goes. Does
    // its disk work on the calling thread.
    void confirm();

    // The restart that an installation asks for: after the application has ended (its windows saved, its threads
    // joined) the process becomes the executable again, with the same arguments.
    void request_restart(std::filesystem::path executable);
    // Executes the requested restart; comes back only when there is none. When the new executable cannot be
    // executed, the old tree is put back and started instead.
    void exec_requested_restart(char** argv);

private:
    const UpdaterSeams m_seams;
    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_restart_executable;
    std::optional<std::filesystem::path> m_tree_on_trial;
    UniqueFd m_trial_lock;
};

} // namespace quorvane_desktop::platform::updater
