/*
 * Tests the grant store that decides which paths the app may reach: how a path text becomes a key,
 * how file and folder grants cover paths by text alone, how the newest grants are kept under caps,
 * and how the lists are parsed from and written to grants.json. A Grants value is built directly
 * from an optional storage path and a starting GrantList, or through build_grants_state from a
 * data folder. grant_file, grant_folder, grant_opened_file and grant_opened_files add entries,
 * is_granted and require_granted check paths, and list() shows the current lists newest first. The
 * disk tests expect a grant that yields a key to rewrite the whole file, while memory stays
 * authoritative when writing fails.
 */
#include "files/grants.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_desktop::files {

// Lists print as their entries when a comparison fails.
void PrintTo(const GrantList& list, std::ostream* out);
// Defined in the namespace of GrantList rather than in the unnamed one below, so Google Test finds
// it by argument-dependent lookup when printing a failed comparison.
void PrintTo(const GrantList& list, std::ostream* out)
{
    *out << "files " << json_string_array(list.files) << " dirs " << json_string_array(list.dirs);
}

namespace {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A key needs an absolute path; only trailing '/' characters are cut, and inner "." or "//" stay.
// Any ".." component, a relative path, or a path that is empty once cut (such as "/" or "//")
// gives no key. Invalid UTF-8 becomes U+FFFD. Example: "/home/u/a.txt\\/" loses its one '/' and
// keeps the backslash.
TEST(GrantKey, IsTheLossyTextWithoutTrailingSeparators)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        { "/home/u/a.txt", "/home/u/a.txt" },
        { "/home/u/a.txt/", "/home/u/a.txt" },
        { "/home/u/a.txt//", "/home/u/a.txt" },
        // A backslash is a character of the name.
        { "/home/u/a.txt\\", "/home/u/a.txt\\" },
        { "/home/u/a.txt/\\//\\", "/home/u/a.txt/\\//\\" },
        { "/home/u/a.txt\\/", "/home/u/a.txt\\" },
        { "//..\\\\", "//..\\\\" },
        { "/home/u/./a.txt", "/home/u/./a.txt" },
        { "/home/u//a.txt", "/home/u//a.txt" },
        { "/home/u/.", "/home/u/." },
        { "/home/u/..x/x..", "/home/u/..x/x.." },
        { "/home/u/\xff.txt", "/home/u/\xEF\xBF\xBD.txt" },
        { "/home/u/../etc/passwd", std::nullopt },
        { "/home/u/..", std::nullopt },
        { "/home/u/../", std::nullopt },
        { "/..", std::nullopt },
        { "/", std::nullopt },
        { "//", std::nullopt },
        { "/\\", "/\\" },
        { "", std::nullopt },
        { "a.txt", std::nullopt },
        { "./a.txt", std::nullopt },
        { "~/a.txt", std::nullopt },
        { "\\home\\u", std::nullopt },
    };
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(normalize_grant_path(path), key);
        // A key must be a fixed point, so normalising it again returns it unchanged; otherwise a
        // stored key would not match one made fresh from the same path.
        if (key) {
            EXPECT_EQ(normalize_grant_path(*key), key);
        }
    }
}

// A folder covers its own key and any text that continues it after a '/', so "docs2" and "docs\\"
// are siblings. A file covers only its own key, so "/home/u/./a" differs from "/home/u/a" by text.
// The grants of "../" and "/" make no key and cover nothing.
TEST(Grants, CoverOwnKeysAndEverythingBelowAFolderByText)
{
    Grants grants(std::nullopt, {});
    grant_folder(grants, "/home/u/docs/");
    grant_file(grants, "/home/u/a");
    grant_file(grants, "/home/u/./b.txt");
    grant_file(grants, "/home/u/../etc/passwd");
    grant_folder(grants, "/");

    const std::vector<std::pair<std::string, bool>> cases = {
        { "/home/u/docs", true },
        { "/home/u/docs/", true },
        { "/home/u/docs/x", true },
        { "/home/u/docs/x/y", true },
        { "/home/u/docs/x\\", true },
        { "/home/u/docs2", false },
        { "/home/u/doc", false },
        { "/home/u", false },
        { "/home/u/docs/../../../etc/passwd", false },
        { "/home/u/a", true },
        { "/home/u/a/", true },
        { "/home/u/a\\", false },
        { "/home/u/docs\\", false },
        { "/home/u/docs\\/x", false },
        { "/home/u/a/b", false },
        { "/home/u/./a", false },
        { "/home/u/./b.txt", true },
        { "/home/u/b.txt", false },
        { "/home/u/../etc/passwd", false },
        { "/etc/passwd", false },
        { "home/u/a", false },
        { "/", false },
        { "", false },
    };
    for (const auto& [path, granted] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_granted(grants, path), granted);
    }
    // Files appear newest first, and grants that made no key left no entry.
    EXPECT_EQ(grants.list(), (GrantList { { "/home/u/./b.txt", "/home/u/a" }, { "/home/u/docs" } }));
}

// Entries loaded from storage are matched as they are: "/x/f/" and "/data/" keep their trailing
// separator, so they equal no normalised path and cover nothing. "/ok" is a valid key and works.
// All seven stored folder entries still appear in the list.
TEST(Grants, UseStoredEntriesExactlyAsStored)
{
    // Hand-written entries are not normalised, and an entry that is not a key covers nothing.
    const Grants grants(
        std::nullopt, { { "/x/f/", "", "/", "x" }, { "/data/", "", "/", "/srv/", "/a/../b", "rel", "/ok" } });
    for (const std::string path : { "/x/f", "/x/f/", "/data", "/data/x", "/etc/passwd", "//etc/passwd", "/srv//x",
             "/srv/x", "/b/x", "/a/../b/x" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(is_granted(grants, path));
    }
    EXPECT_TRUE(is_granted(grants, "/ok/x"));
    EXPECT_EQ(grants.list().dirs.size(), 7U);
}

TEST(Grants, RequireGrantedAnswersThePathUnchangedOrTheNotAllowedText)
{
    Grants grants(std::nullopt, {});
    grant_file(grants, "/home/u/a.txt");

    // On success the path comes back as given, trailing separator included, rather than as its
    // key.
    EXPECT_EQ(require_granted(grants, "/home/u/a.txt/"), "/home/u/a.txt/");
    for (const std::string path : { "/home/u/b.txt", "/home/u/../u/a.txt", "a.txt", "/" }) {
        SCOPED_TRACE(path);
        const auto answer = require_granted(grants, path);
        ASSERT_FALSE(answer);
        EXPECT_EQ(
            answer.error(), "not_allowed: the app can reach only files you opened or saved, or folders you chose");
    }
}

// The caps are 1000 files and 100 folders. With 1001 file grants the oldest, "/f/0", is dropped
// and stops being granted. Granting "/f/500/" again maps to the existing key, which moves to the
// front without a duplicate, so nothing is evicted and "/f/1" stays last.
TEST(Grants, KeepTheNewestUpToTheCapsAndMoveRegrantsToTheFront)
{
    Grants grants(std::nullopt, {});
    for (int i = 0; i <= 1000; ++i)
        grant_file(grants, "/f/" + std::to_string(i));
    for (int i = 0; i <= 100; ++i)
        grant_folder(grants, "/d/" + std::to_string(i));

    GrantList list = grants.list();
    ASSERT_EQ(list.files.size(), 1000U);
    EXPECT_EQ(list.files.front(), "/f/1000");
    EXPECT_EQ(list.files.back(), "/f/1");
    ASSERT_EQ(list.dirs.size(), 100U);
    EXPECT_EQ(list.dirs.front(), "/d/100");
    EXPECT_EQ(list.dirs.back(), "/d/1");
    EXPECT_FALSE(is_granted(grants, "/f/0"));

    grant_file(grants, "/f/500/");
    list = grants.list();
    ASSERT_EQ(list.files.size(), 1000U);
    EXPECT_EQ(list.files[0], "/f/500");
    EXPECT_EQ(list.files[1], "/f/1000");
    EXPECT_EQ(std::ranges::count(list.files, "/f/500"), 1);
    EXPECT_EQ(list.files.back(), "/f/1");
}

// Stored lists over the caps load whole, at 1500 files and 150 folders. A folder grant trims only
// the folder list to 100, and the files stay at 1500 until a file grant trims them to 1000.
TEST(Grants, CutOnlyTheKindOfListThatWasGranted)
{
    GrantList stored;
    for (int i = 0; i < 1500; ++i)
        stored.files.push_back("/f/" + std::to_string(i));
    for (int i = 0; i < 150; ++i)
        stored.dirs.push_back("/d/" + std::to_string(i));
    Grants grants(std::nullopt, stored);

    grant_folder(grants, "/d/new");
    EXPECT_EQ(grants.list().files.size(), 1500U);
    EXPECT_EQ(grants.list().dirs.size(), 100U);

    grant_file(grants, "/f/new");
    EXPECT_EQ(grants.list().files.size(), 1000U);
}

// An opened file whose name ends in ".qvsheets", in any letter case, with at least one character
// before the dot also grants its parent folder. "..qvsheets" qualifies with "." as its stem,
// ".qvsheets" does not, and "/plan.qvsheets" gains no folder because "/" has no key.
TEST(Grants, OpenedQvsheetsFileBringsItsFolder)
{
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
        { "/home/u/plan.qvsheets", "/home/u/plan.qvsheets", { "/home/u" } },
        { "/home/u/plan.QvSheets", "/home/u/plan.QvSheets", { "/home/u" } },
        { "/home/u/PLAN.QVSHEETS", "/home/u/PLAN.QVSHEETS", { "/home/u" } },
        { "/home/u/..qvsheets", "/home/u/..qvsheets", { "/home/u" } },
        { "/home/u/a.b.qvsheets", "/home/u/a.b.qvsheets", { "/home/u" } },
        { "/home/u/plan.qvsheets/", "/home/u/plan.qvsheets", { "/home/u" } },
        { "/home/u/./plan.qvsheets", "/home/u/./plan.qvsheets", { "/home/u" } },
        { "/home/u/.qvsheets", "/home/u/.qvsheets", {} },
        { "/home/u/plan.qvsheets.bak", "/home/u/plan.qvsheets.bak", {} },
        { "/home/u/plan.qvsheet", "/home/u/plan.qvsheet", {} },
        { "/home/u/plan.qvsheetss", "/home/u/plan.qvsheetss", {} },
        { "/home/u/plan.qvsh\xff"
          "ets",
            "/home/u/plan.qvsh\xEF\xBF\xBD"
            "ets",
            {} },
        { "/home/u/plan.qvsheets\\", "/home/u/plan.qvsheets\\", {} },
        { "/plan.qvsheets", "/plan.qvsheets", {} },
    };
    for (const auto& [path, file, dirs] : cases) {
        SCOPED_TRACE(path);
        Grants grants(std::nullopt, {});
        grant_opened_file(grants, path);
        EXPECT_EQ(grants.list(), (GrantList { { file }, dirs }));
    }
}

// The list holds a repeated path, a ".." path and a relative one, and with 1200 more files it goes
// past the file cap, so the batch must apply the same dedup, rejection and trimming as single
// grants.
TEST(Grants, AHandOverOfManyGrantsAsOneByOneWithOneWrite)
{
    testkit::TempDir dir("qv-grants");
    std::vector<std::string> paths { "/home/u/a.txt", "/home/u/plan.qvsheets", "/home/u/../etc/passwd", "rel.txt",
        "/home/u/a.txt", "/srv/b.qvsheets" };
    for (int i = 0; i < 1200; ++i)
        paths.push_back("/home/u/many/" + std::to_string(i));
    Grants one_by_one(std::nullopt, {});
    for (const auto& path : paths)
        grant_opened_file(one_by_one, path);

    Grants batch(dir.path() / "grants.json", {});
    grant_opened_files(batch, paths);
    EXPECT_EQ(batch.list(), one_by_one.list());
    EXPECT_EQ(batch.list().files.size(), max_granted_files);
    // "/srv" comes first because its file was granted after the "/home/u" one.
    EXPECT_EQ(batch.list().dirs, (std::vector<std::string> { "/srv", "/home/u" }));
    // The written file parses back to exactly the list in memory.
    EXPECT_EQ(parse_grants(testkit::read_file(dir.path() / "grants.json")), batch.list());
}

TEST(Grants, PlainFileGrantOfAQvsheetsFileGrantsTheFileOnly)
{
    Grants grants(std::nullopt, {});
    grant_file(grants, "/home/u/plan.qvsheets");
    EXPECT_EQ(grants.list(), (GrantList { { "/home/u/plan.qvsheets" }, {} }));
}

// Accepted forms: an object with both "files" and "dirs" string arrays in any order, where unknown
// keys, even repeated, are ignored; or a two-element array of files then dirs. A missing or
// repeated list key, a trailing comma, a non-string item, null, trailing text, a byte-order mark
// or empty text each reject the whole document. Entries are kept unnormalised, such as "/a/".
TEST(GrantsFile, ReadsBothFormsStrictly)
{
    const std::vector<std::pair<std::string, std::optional<GrantList>>> cases = {
        { R"({"dirs":[],"files":["/a"],"note":1})", GrantList { { "/a" }, {} } },
        { R"({"files":["/b","/a"],"dirs":["/d"]})", GrantList { { "/b", "/a" }, { "/d" } } },
        { " \t\r\n{ \"files\" : [ ] ,\n\"dirs\":[]}\r\n", GrantList {} },
        { R"({"note":1,"files":["/a/"],"note":{"x":[2]},"dirs":["/data/"]})", GrantList { { "/a/" }, { "/data/" } } },
        { R"([["/a"],["/d"]])", GrantList { { "/a" }, { "/d" } } },
        { R"({"files":["/a"]})", std::nullopt },
        { R"({"dirs":[]})", std::nullopt },
        { R"({"files":["/a"],"dirs":[],"files":[]})", std::nullopt },
        { R"({"files":["/a"],"dirs":[],})", std::nullopt },
        { R"({"files":["/a",],"dirs":[]})", std::nullopt },
        { R"({"files":["/a",1],"dirs":[]})", std::nullopt },
        { R"({"files":"/a","dirs":[]})", std::nullopt },
        { R"({"files":null,"dirs":[]})", std::nullopt },
        { R"({"files":[],"dirs":[]} x)", std::nullopt },
        { R"({"files":[],"dirs":[]}{})", std::nullopt },
        { R"([["/a"]])", std::nullopt },
        { R"([["/a"],["/d"],[]])", std::nullopt },
        { R"([["/a"],"/d"])", std::nullopt },
        { "\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}", std::nullopt },
        { "", std::nullopt },
        { "null", std::nullopt },
    };
    for (const auto& [text, list] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_grants(text), list);
    }
}

TEST(GrantsFile, WritesTheCompactObjectWithStandardEscaping)
{
    // Output is compact with "files" before "dirs".
    EXPECT_EQ(serialize_grants({}), R"({"files":[],"dirs":[]})");
    EXPECT_EQ(
        serialize_grants({ { "/home/u/plan ä.qvsheets", "/q\"\\\n\t\x01/\xe2\x80\xa8", "/\xff" }, { "/d", "/é" } }),
        "{\"files\":[\"/home/u/plan ä.qvsheets\",\"/q\\\"\\\\\\n\\t\\u0001/\xe2\x80\xa8\",\"/\xEF\xBF\xBD\"],"
        "\"dirs\":[\"/d\",\"/é\"]}");
}

// The data folder lies two levels down and is not created, so each test can see whether the grants
// create it.
class GrantsOnDisk : public ::testing::Test {
protected:
    TempDir m_temp;
    fs::path m_data = m_temp.path() / "data" / "com.example";
    fs::path m_file = m_data / "grants.json";
};

TEST_F(GrantsOnDisk, WithoutDataFolderGrantsHoldInMemoryOnly)
{
    // Without a data folder there is no storage path, and grants live only in memory.
    const auto grants = build_grants_state(std::nullopt);
    EXPECT_FALSE(grants->grants_path());
    grant_file(*grants, "/home/u/a.txt");
    EXPECT_TRUE(is_granted(*grants, "/home/u/a.txt"));
}

// Building the state writes nothing; only the first grant that yields a key creates the folders
// and the file.
TEST_F(GrantsOnDisk, FirstGrantCreatesTheFoldersAndTheFile)
{
    const auto grants = build_grants_state(m_data);
    EXPECT_EQ(grants->grants_path(), m_file);
    EXPECT_EQ(grants->list(), GrantList {});
    EXPECT_FALSE(fs::exists(m_data));

    grant_file(*grants, "/home/u/../etc/passwd");
    EXPECT_FALSE(fs::exists(m_data)) << "a grant without a key writes nothing";

    grant_folder(*grants, "/home/u/docs");
    grant_file(*grants, "/home/u/\xff.txt");
    EXPECT_EQ(read_file(m_file), "{\"files\":[\"/home/u/\xEF\xBF\xBD.txt\"],\"dirs\":[\"/home/u/docs\"]}");
}

// The unknown "extra" key is dropped on rewrite, the stored entries keep their trailing
// separators, and the new grant goes to the front.
TEST_F(GrantsOnDisk, LoadsTheStoredListsAsStoredAndWritesThemBackWhole)
{
    fs::create_directories(m_data);
    write_file(m_file, R"({"dirs":["/data/","/d"],"files":["/b","/a/"],"extra":true})");
    const auto grants = build_grants_state(m_data);
    EXPECT_EQ(grants->list(), (GrantList { { "/b", "/a/" }, { "/data/", "/d" } }));

    grant_file(*grants, "/c");
    EXPECT_EQ(read_file(m_file), R"({"files":["/c","/b","/a/"],"dirs":["/data/","/d"]})");
    EXPECT_EQ(build_grants_state(m_data)->list(), grants->list());
}

// Content that fails to parse gives empty lists and is overwritten by the next grant instead of
// being merged.
TEST_F(GrantsOnDisk, UnusableFileGivesEmptyListsAndIsReplacedByTheNextGrant)
{
    fs::create_directories(m_data);
    for (const std::string content : { R"({"files":["/a"]})", R"({"files":["/a"],"dirs":[],})", "\xff" }) {
        SCOPED_TRACE(content);
        write_file(m_file, content);
        const auto grants = build_grants_state(m_data);
        EXPECT_EQ(grants->list(), GrantList {});
        grant_file(*grants, "/b");
        EXPECT_EQ(read_file(m_file), R"({"files":["/b"],"dirs":[]})");
    }
}

// Removing the file behind the store's back shows that a repeated grant still writes.
TEST_F(GrantsOnDisk, RewritesTheFileEvenWhenTheListDidNotChange)
{
    const auto grants = build_grants_state(m_data);
    grant_file(*grants, "/a");
    fs::remove(m_file);
    grant_file(*grants, "/a");
    EXPECT_EQ(read_file(m_file), R"({"files":["/a"],"dirs":[]})");
}

// The new content must not leave any tail of the 4096 spaces and old object behind it.
TEST_F(GrantsOnDisk, ReplacesALongerOldFileCompletely)
{
    fs::create_directories(m_data);
    write_file(m_file, std::string(4096, ' ') + R"({"files":[],"dirs":[]})");
    const auto grants = build_grants_state(m_data);
    grant_file(*grants, "/a");
    EXPECT_EQ(read_file(m_file), R"({"files":["/a"],"dirs":[]})");
}

// A plain file named "data" keeps the folders from being created, yet the grant still holds in
// memory.
TEST_F(GrantsOnDisk, FailingWriteKeepsTheGrantInMemory)
{
    write_file(m_temp.path() / "data", "a file where the folder should be");
    const auto grants = build_grants_state(m_data);
    grant_file(*grants, "/a");
    EXPECT_TRUE(is_granted(*grants, "/a"));
    EXPECT_FALSE(fs::exists(m_file));
}

// Eight threads each make 40 distinct file grants, 320 in all under the cap of 1000, plus folder
// grants. After the joins, the file on disk must equal the serialized final list, so no earlier
// write may land after a later one.
TEST_F(GrantsOnDisk, ConcurrentGrantsLeaveTheFileMatchingMemory)
{
    const auto grants = build_grants_state(m_data);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&grants, t] {
            for (int i = 0; i < 40; ++i) {
                grant_file(*grants, "/t" + std::to_string(t) + "/" + std::to_string(i));
                if (i % 4 == 0)
                    grant_folder(*grants, "/t" + std::to_string(t));
                EXPECT_TRUE(is_granted(*grants, "/t" + std::to_string(t) + "/" + std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(grants->list().files.size(), 320U);
    EXPECT_EQ(read_file(m_file), serialize_grants(grants->list()));
}

} // namespace
} // namespace quorvane_desktop::files
