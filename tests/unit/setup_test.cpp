/*
 * Checks that settings_file_for puts shell.json in the parent of the app folder for every spelling
 * of that folder. Trailing separators, dot and dot-dot parts are folded away, and a relative
 * folder is taken from the current directory.
 */
#include "main/setup.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFile, LiesInTheParentOfTheAppFolderHoweverItIsSpelled)
{
    // Relative rows resolve against where the test runs, so their expectations are built from it.
    const fs::path cwd = fs::current_path();
    const std::pair<fs::path, fs::path> cases[] = {
        { "/srv/site/app", "/srv/site/shell.json" },
        { "/srv/site/app/", "/srv/site/shell.json" },
        { "/srv/site/app/.", "/srv/site/shell.json" },
        { "/srv/site/app//", "/srv/site/shell.json" },
        { "/srv/site/./app", "/srv/site/shell.json" },
        { "/srv/site/x/../app", "/srv/site/shell.json" },
        { "/app", "/shell.json" },
        { "app", cwd / "shell.json" },
        { "app/", cwd / "shell.json" },
        { "./app/.", cwd / "shell.json" },
        // No parent: the settings cannot be read.
        { "/", "" },
        { "/.", "" },
        { "", "" },
    };
    for (const auto& [app_folder, settings] : cases)
        EXPECT_EQ(settings_file_for(app_folder), settings) << app_folder;
}

} // namespace
} // namespace quorvane_desktop
