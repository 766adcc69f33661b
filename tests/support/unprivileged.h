#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane_desktop::testkit {

// Whether every folder on the way to file can be searched, and file run, by any user.
inline bool runnable_by_anyone(const std::filesystem::path& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0 || (info.st_mode & S_IROTH) == 0)
        return false;
    for (auto folder = file.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

// Permissions do not stop root, so a test of what they refuse runs as a throw-away user instead: as root, this runs
// the current test again in this executable under the uid and gid 65534 without groups, reports its failures, and
// returns true (the caller then returns). As any other user it returns false and the test goes on as itself.
inline bool ran_unprivileged()
{
    if (::geteuid() != 0)
        return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::path copy_dir;
    if (!runnable_by_anyone(executable)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-unprivileged-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            ADD_FAILURE() << "no folder for a copy of the test executable";
            return true;
        }
        copy_dir = pattern;
        std::filesystem::permissions(copy_dir, std::filesystem::perms(0755));
        std::filesystem::copy_file(executable, copy_dir / executable.filename());
        executable = copy_dir / executable.filename();
    }
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups -- '" + executable.string()
        + "' --gtest_filter='" + filter + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, count);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        // A filter that matched nothing would pass without running anything.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    if (!copy_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_dir, ignored);
    }
    return true;
}

} // namespace quorvane_desktop::testkit
