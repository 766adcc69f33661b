/*
 * Exercises the own-file helpers in a fresh temporary folder. A write creates missing folders and
 * replaces the file whole, leaving no other entry beside it. A symbolic link or a pipe in the
 * file's place reads as nothing and is replaced by a regular file. JSON reads reject trailing text
 * and nesting beyond a depth limit. The window-state parser is held to the same kinds of input,
 * plus repeated keys.
 */
#include "platform/fs/own_file.h"
#include "platform/ui/window_state.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace quorvane_desktop::platform {
namespace {

namespace fs = std::filesystem;

using testkit::entries_of;
using testkit::read_file;
using testkit::TempDir;

class OwnFile : public ::testing::Test {
protected:
    TempDir m_temp;
    // m_temp is declared first and members initialise in declaration order, so its path is ready
    // here.
    fs::path m_file = m_temp.path() / "state.json";
    fs::path m_elsewhere = m_temp.path() / "elsewhere";
};

TEST_F(OwnFile, WriteCreatesFoldersAndReplacesWholeLeavingOnlyTheFile)
{
    const fs::path nested = m_temp.path() / "a/b/state.json";
    ASSERT_TRUE(write_own_file(nested, "a longer first content"));
    // The second content is shorter, so reading back exactly {} shows the file was replaced whole
    // rather than overwritten in place.
    ASSERT_TRUE(write_own_file(nested, "{}"));
    EXPECT_EQ(read_own_file(nested), "{}");
    EXPECT_EQ(entries_of(nested.parent_path()), std::set<std::string> { "state.json" });
}

TEST_F(OwnFile, LinkInItsPlaceIsReplacedNotWrittenThroughNorRead)
{
    std::ofstream(m_elsewhere) << "theirs";
    fs::create_symlink(m_elsewhere, m_file);
    EXPECT_EQ(read_own_file(m_file), std::nullopt);
    ASSERT_TRUE(write_own_file(m_file, "ours"));
    EXPECT_FALSE(fs::is_symlink(m_file));
    EXPECT_EQ(read_own_file(m_file), "ours");
    // The link's target keeps its text; only the link itself was replaced.
    EXPECT_EQ(read_file(m_elsewhere), "theirs");
}

TEST_F(OwnFile, PipeInItsPlaceReadsAsNothingAtOnceAndIsReplaced)
{
    ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    EXPECT_EQ(read_own_file(m_file), std::nullopt);
    EXPECT_FALSE(read_own_json(m_file));
    ASSERT_TRUE(write_own_file(m_file, "[]"));
    EXPECT_TRUE(fs::is_regular_file(m_file));
}

TEST_F(OwnFile, JsonIsReadStrictlyWithItsDepthLimit)
{
    std::ofstream(m_file) << std::string(5'000'000, '[');
    EXPECT_FALSE(read_own_json(m_file));
    std::ofstream(m_file) << "{\"a\":1} x";
    EXPECT_FALSE(read_own_json(m_file));
    std::ofstream(m_file) << " {\"a\":[1]} ";
    EXPECT_TRUE(read_own_json(m_file));
}

TEST(WindowStateFile, DeepOrMalformedTextGivesNoRecords)
{
    EXPECT_TRUE(WindowState::parse(std::string(5'000'000, '{')).empty());
    EXPECT_TRUE(WindowState::parse(std::string(200, '[') + std::string(200, ']')).empty());
    // Repeated keys: the later width of 900 wins, but the later x, too large for the field, leaves
    // the first x of 1 in place.
    const auto records = WindowState::parse(
        R"({"main":{"width":800,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":true,"width":900,"x":99999999999}})");
    ASSERT_EQ(records.size(), 1U);
    const auto& main = records.at("main");
    EXPECT_EQ(main.width, 900);
    EXPECT_EQ(main.height, 600);
    EXPECT_EQ(main.x, 1);
    EXPECT_TRUE(main.maximized);
}

} // namespace
} // namespace quorvane_desktop::platform
