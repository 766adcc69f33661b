/*
 * Unit tests for the file-access layer: the error texts the page tells apart, percent-decoding of
 * the path header, whole-file reads, stat answers as JSON, locale-free lower-casing and folder
 * listing order, lexical path splitting, and atomic saves. The FileAccess fixture builds a
 * temporary folder with a file, a folder and three relative links (to the file, to the folder and
 * to nothing) that the read, stat and listing tests share. The AtomicWrite fixture holds an empty
 * temporary folder and a target path in it. The shown helpers turn a Result into one string, so a
 * failed comparison prints the value or the error text. Several tests change permissions, the
 * umask or the file size limit, or fork and kill a child, and they put the state back before
 * checking.
 */
#include "files/file_access.h"
#include "platform/base/memfd.h"
#include "platform/web/bridge/invocation.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::files {
namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;

using testkit::entries_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Views the text's bytes as unsigned bytes without copying, so the span is valid only while the
// viewed storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Gives the names in the order readdir returns them, without "." and "..". The listing test uses
// this order for two names whose lower-case forms are equal and expects the listing to keep it.
std::vector<std::string> folder_read_order(const fs::path& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Results print as their value or error text when a comparison fails.
std::string shown(const Result<std::string>& result)
{
    return result ? "value " + *result : "error " + result.error();
}

std::string shown(const Result<void>& result)
{
    return result ? "done" : "error " + result.error();
}

// Sets the modification time and tells whether the file system kept it as given.
bool set_mtime(const std::string& path, time_t seconds, long nanos, int flags = 0)
{
    // The first timespec is the access time, left alone by UTIME_OMIT; the second sets the
    // modification time. The time is read back because a file system may round or refuse it, and
    // the callers skip when that happens.
    const timespec times[2] = { { 0, UTIME_OMIT }, { seconds, nanos } };
    struct stat info { };
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0
        && ::fstatat(AT_FDCWD, path.c_str(), &info, flags) == 0 && info.st_mtim.tv_sec == seconds
        && info.st_mtim.tv_nsec == nanos;
}

// Only not-found and the two permission codes (EACCES and EPERM) get a prefix; every other code is
// the bare system text with its "(os error N)" suffix.
TEST(IoErrorForPage, PrefixesTheCodesThePageTellsApart)
{
    const std::vector<std::pair<int, std::string>> cases = {
        { ENOENT, "not_found: No such file or directory (os error 2)" },
        { EACCES, "permission_denied: Permission denied (os error 13)" },
        { EPERM, "permission_denied: Operation not permitted (os error 1)" },
        { EISDIR, "Is a directory (os error 21)" },
        { ENOTDIR, "Not a directory (os error 20)" },
        { EEXIST, "File exists (os error 17)" },
        { ENOSPC, "No space left on device (os error 28)" },
    };
    for (const auto& [errno_value, text] : cases)
        EXPECT_EQ(io_error_for_page(errno_value), text);
}

TEST(DecodePathHeader, PercentDecodesVisibleAsciiIntoUtf8)
{
    // Raw visible ASCII, space and tab pass unchanged, and "+" stays "+". %XX takes hex digits of
    // either case and is decoded in a single pass, so "%252F" gives "%2F", and "%00" gives a NUL
    // byte. Control characters, raw non-ASCII bytes, short or bad escapes and decoded bytes that
    // are not valid UTF-8 are all refused, as is an absent header.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        { "%2Fhome%2Fu%2Fa.txt", "/home/u/a.txt" },
        { "%2fhome%2fu%2f%C3%A4%c3%a4", "/home/u/ää" },
        { "/home/u/a b.txt", "/home/u/a b.txt" },
        { "a+b", "a+b" },
        { "a\tb", "a\tb" },
        { "%25", "%" },
        { "%252F", "%2F" },
        { "%00", "\0"s },
        { "", "" },
        { std::nullopt, std::nullopt },
        { "%", std::nullopt },
        { "%2", std::nullopt },
        { "a%2", std::nullopt },
        { "%zz", std::nullopt },
        { "%2g", std::nullopt },
        { "%g2", std::nullopt },
        { "%+2F", std::nullopt },
        { "a\x7f", std::nullopt },
        { "a\x1f", std::nullopt },
        { "a\nb", std::nullopt },
        { "\xC3\xA4", std::nullopt },
        { "%FF", std::nullopt },
        { "%C3", std::nullopt },
        { "%ED%A0%80", std::nullopt },
    };
    for (const auto& [header, path] : cases) {
        SCOPED_TRACE(header.value_or("(absent)"));
        const auto decoded = decode_path_header(header);
        if (path) {
            EXPECT_EQ(decoded, *path);
        } else {
            // Every refusal carries the same text, whatever the cause.
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), "missing path");
        }
    }
}

// The links are relative, so they resolve inside the temporary folder wherever it lives.
class FileAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(m_temp / "a.txt", "hello");
        fs::create_directory(m_temp / "folder");
        write_file(m_temp / "folder/inner", "x");
        fs::create_symlink("a.txt", m_temp / "link-to-file");
        fs::create_symlink("folder", m_temp / "link-to-folder");
        fs::create_symlink("missing", m_temp / "dangling");
    }

    TempDir m_temp;
};

TEST_F(FileAccess, ReadAnswersTheBytesOrThePageError)
{
    write_file(m_temp / "binary", "a\0b\xff"s);
    write_file(m_temp / "empty", "");
    // Links are followed and a dangling link reads as not found. A trailing slash after a file
    // gives ENOTDIR. The NUL case has a tail that would reach a real file if the path were cut at
    // the NUL, so the expected error shows the whole path is refused.
    const std::vector<std::pair<std::string, Result<std::string>>> cases = {
        { m_temp / "a.txt", "hello" },
        { m_temp / "binary", "a\0b\xff"s },
        { m_temp / "empty", "" },
        { m_temp / "link-to-file", "hello" },
        { m_temp / "missing", failure("not_found: No such file or directory (os error 2)") },
        { m_temp / "dangling", failure("not_found: No such file or directory (os error 2)") },
        { m_temp / "folder", failure("Is a directory (os error 21)") },
        { m_temp / "link-to-folder", failure("Is a directory (os error 21)") },
        { m_temp / "a.txt/", failure("Not a directory (os error 20)") },
        { m_temp / "a.txt\0/../folder/inner"s, failure("file name contained an unexpected NUL byte") },
    };
    for (const auto& [path, answer] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(shown(read_whole_file(path)), shown(answer));
    }
}

TEST_F(FileAccess, ReadOfAnUnreadableFileIsPermissionDenied)
{
    if (testkit::ran_unprivileged())
        return;
    fs::permissions(m_temp / "a.txt", fs::perms::none);
    EXPECT_EQ(shown(read_whole_file(m_temp / "a.txt")), "error permission_denied: Permission denied (os error 13)");
}

// The size is taken when the file is opened. After 100,000 bytes are appended, reading the rest
// from that size still returns all 100,005 bytes, so the size does not limit how much is read.
TEST_F(FileAccess, OpenedFileKnowsItsSizeAndReadsPastAGrowth)
{
    auto opened = open_for_read(m_temp / "a.txt");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 5U);

    const std::string more(100'000, 'm');
    std::ofstream(m_temp / "a.txt", std::ios::binary | std::ios::app) << more;
    EXPECT_EQ(shown(read_rest_for_page(opened->fd.get(), opened->size)), shown("hello" + more));
}

// The numbers 0 to 49,999 written back to back are more than a pipe buffer holds, so the writer
// runs on its own thread while the read drains the pipe. The read ends only when the writer closes
// its end.
TEST(ReadAll, ReadsAPipeToItsEnd)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string sent;
    for (int i = 0; i < 50'000; ++i)
        sent += std::to_string(i);
    std::thread writer([&] {
        EXPECT_TRUE(write_all(ends[1], bytes_of(sent)));
        ::close(ends[1]);
    });
    EXPECT_EQ(shown(read_rest_for_page(ends[0])), shown(sent));
    writer.join();
    ::close(ends[0]);
}

TEST_F(FileAccess, StatAnswersSizeAndTimeOfRegularFilesOnly)
{
    // 1,700,000,000 s plus 123,456,789 ns is 1,700,000,000,123 ms once the fraction below a
    // millisecond is dropped, and it is printed with ".0".
    ASSERT_TRUE(set_mtime(m_temp / "a.txt", 1'700'000'000, 123'456'789));
    ::mkfifo((m_temp / "fifo").c_str(), 0600);
    // Only regular files, reached directly or through a link, get an object. Folders, links to
    // folders, dangling links, missing names, FIFOs, a trailing slash after a file and an embedded
    // NUL all give "null".
    const std::vector<std::pair<std::string, std::string>> cases = {
        { m_temp / "a.txt", R"({"size":5,"mtime":1700000000123.0})" },
        { m_temp / "link-to-file", R"({"size":5,"mtime":1700000000123.0})" },
        { m_temp / "folder", "null" },
        { m_temp / "link-to-folder", "null" },
        { m_temp / "dangling", "null" },
        { m_temp / "missing", "null" },
        { m_temp / "fifo", "null" },
        { m_temp / "a.txt/", "null" },
        { m_temp / "a.txt\0x"s, "null" },
    };
    for (const auto& [path, answer] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(stat_json(path), answer);
    }
}

TEST_F(FileAccess, StatTimeIsWholeMillisecondsOrNullBefore1970)
{
    const std::string path = m_temp / "a.txt";
    // Milliseconds are truncated: 1,999,999 ns gives 1 ms, and 4,102,444,800 s plus 999,999,999 ns
    // gives 4,102,444,800,999 ms. Any time before the epoch gives null, even -1 s plus 999,999,999
    // ns, which is one nanosecond before it.
    const std::vector<std::tuple<time_t, long, std::string>> cases = {
        { 0, 0, "0.0" },
        { 0, 1'999'999, "1.0" },
        { 1'000'000, 0, "1000000000.0" },
        { 1'700'000'000, 123'456'789, "1700000000123.0" },
        { 4'102'444'800, 999'999'999, "4102444800999.0" },
        { -86'400, 0, "null" },
        { -1, 999'999'999, "null" },
    };
    for (const auto& [seconds, nanos, mtime] : cases) {
        SCOPED_TRACE(std::to_string(seconds) + "." + std::to_string(nanos));
        // Skipping here ends the whole test, so the cases after a time the file system refuses go
        // unchecked.
        if (!set_mtime(path, seconds, nanos))
            GTEST_SKIP() << "the file system cannot hold this time";
        EXPECT_EQ(stat_json(path), R"({"size":5,"mtime":)" + mtime + "}");
    }
}

TEST_F(FileAccess, StatOfALinkReportsItsTargetNotItself)
{
    ASSERT_TRUE(set_mtime(m_temp / "a.txt", 1'000, 0));
    // The link's own time is set to 2,000 s while its target keeps 1,000 s, so the expected
    // 1,000,000 ms can only come from the target.
    if (!set_mtime(m_temp / "link-to-file", 2'000, 0, AT_SYMLINK_NOFOLLOW))
        GTEST_SKIP() << "the file system keeps no times of its own for links";
    EXPECT_EQ(stat_json(m_temp / "link-to-file"), R"({"size":5,"mtime":1000000.0})");
}

TEST(FullLowerCase, MapsFullyAndWithoutLocale)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "ABC xyz", "abc xyz" },
        { "ÀÉÎ", "àéî" },
        { "İ", "i\xCC\x87" },
        { "ẞ", "ß" },
        { "ǅ", "ǆ" },
        { "\u2126", "ω" },
        { "\u212A", "k" },
        { "Ⅻ", "ⅻ" },
        { "Ⓐ", "ⓐ" },
        { "Σ", "σ" },
        { "ΑΣ", "ας" },
        { "ΑΣΑ", "ασα" },
        { "ΑΣ1", "ας1" },
        { "1Σ", "1σ" },
        { "Α'Σ", "α'ς" },
        { "ΑΣ'Α", "ασ'α" },
        { "ΑΣ.txt", "ασ.txt" },
        { "ΑΣ .txt", "ας .txt" },
        { "\xEF\xBF\xBD", "\xEF\xBF\xBD" },
    };
    for (const auto& [text, lower] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(full_lower_case(text), lower);
    }
}

TEST_F(FileAccess, ListingPutsFoldersFirstThenSortsByLowerCaseName)
{
    const TempDir dir;
    // "A" and "a" have the same lower-case key, ".h" sorts before every letter, and the name with
    // an invalid UTF-8 byte sorts last.
    for (const char* name : { "b", "A", "a", ".h", "\xff" })
        write_file(dir / name, "");
    fs::create_directory(dir / "C");
    fs::create_directory(dir / "d");
    // A link to a folder is listed as a file ("dir":false), so only real folders go first.
    fs::create_directory_symlink("C", dir / "aa-link");

    std::string same_key;
    // Builds the expected entries for "A" and "a" in the order the folder returns them, since the
    // sort keeps equal keys in that order.
    for (const std::string& name : folder_read_order(dir.path()))
        if (name == "A" || name == "a")
            same_key += R"({"name":")" + name + R"(","dir":false},)";
    EXPECT_EQ(shown(list_dir_json(dir.path())),
        "value "
        R"([{"name":"C","dir":true},{"name":"d","dir":true},{"name":".h","dir":false},)"
            + same_key
            + R"({"name":"aa-link","dir":false},{"name":"b","dir":false},{"name":")"
              "\xEF\xBF\xBD"
              R"(","dir":false}])");
}

TEST_F(FileAccess, ListingComparesTheFullLowerCaseFormsAsBytes)
{
    const TempDir dir;
    // "B" lands between "a" and "i" because the lower-case forms are compared; comparing the raw
    // names would put it first.
    for (const char* name : { "j", "İ", "B", "i", "a", "ΑΣ", "ας1" })
        write_file(dir / name, "");
    // "i" is a prefix of the mapped "İ", and only the final sigma of "ΑΣ" makes it a prefix of "ας1".
    EXPECT_EQ(shown(list_dir_json(dir.path())),
        "value "
        R"([{"name":"a","dir":false},{"name":"B","dir":false},{"name":"i","dir":false},)"
        R"({"name":"İ","dir":false},{"name":"j","dir":false},{"name":"ΑΣ","dir":false},)"
        R"({"name":"ας1","dir":false}])");
}

TEST_F(FileAccess, ListingErrors)
{
    const TempDir empty;
    // The listing follows a link to a folder. An empty folder gives "[]", and a path with an
    // embedded NUL is refused before any tail after it is used.
    const std::vector<std::pair<std::string, Result<std::string>>> cases = {
        { empty.path(), "[]" },
        { m_temp / "link-to-folder", R"([{"name":"inner","dir":false}])" },
        { m_temp / "a.txt", failure("Not a directory (os error 20)") },
        { m_temp / "missing", failure("not_found: No such file or directory (os error 2)") },
        { m_temp / "folder\0/.."s, failure("file name contained an unexpected NUL byte") },
    };
    for (const auto& [path, answer] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(shown(list_dir_json(path)), shown(answer));
    }
}

TEST_F(FileAccess, ListingOfAnUnreadableFolderIsPermissionDenied)
{
    if (testkit::ran_unprivileged())
        return;
    fs::permissions(m_temp / "folder", fs::perms::owner_write | fs::perms::owner_exec);
    EXPECT_EQ(shown(list_dir_json(m_temp / "folder")), "error permission_denied: Permission denied (os error 13)");
    // The owner's full rights are restored so the temporary folder can be removed at teardown.
    fs::permissions(m_temp / "folder", fs::perms::owner_all);
}

TEST_F(FileAccess, UnknownEntryTypeIsExaminedWithoutFollowingLinks)
{
    const int dir_fd = ::open(m_temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // A known entry type is trusted as given: DT_DIR makes even a vanished name a folder, and
    // DT_REG or DT_LNK make a real folder or a link to one a file. Only DT_UNKNOWN leads to
    // examining the name relative to the folder descriptor without following links, where a link
    // to a folder and a missing name are both not folders.
    const std::vector<std::tuple<std::string, unsigned char, bool>> cases = {
        { "folder", DT_UNKNOWN, true },
        { "link-to-folder", DT_UNKNOWN, false },
        { "a.txt", DT_UNKNOWN, false },
        { "vanished", DT_UNKNOWN, false },
        { "link-to-folder", DT_LNK, false },
        { "vanished", DT_DIR, true },
        { "folder", DT_REG, false },
    };
    for (const auto& [name, type, dir] : cases) {
        SCOPED_TRACE(name + " " + std::to_string(type));
        EXPECT_EQ(listed_as_folder(dir_fd, name.c_str(), type), dir);
    }
    ::close(dir_fd);
}

TEST(PathComponents, ReadTheLastComponentLexically)
{
    using Found = std::optional<std::string_view>;
    // The split is lexical: trailing slashes, "." components and doubled slashes are dropped. A
    // final ".." leaves no file name while the parent is still "/home". A bare name has an empty
    // parent, and "/", "//" and the empty path have neither part.
    const std::vector<std::tuple<std::string, Found, Found>> cases = {
        { "/home/u/a.txt", "/home/u", "a.txt" },
        { "/home/u/a.txt/", "/home/u", "a.txt" },
        { "/home/u//a.txt", "/home/u", "a.txt" },
        { "/home/u/./a.txt", "/home/u", "a.txt" },
        { "/home/u/a.txt/.", "/home/u", "a.txt" },
        { "/a.txt", "/", "a.txt" },
        { "/home/..", "/home", std::nullopt },
        { "a.txt", "", "a.txt" },
        { "/", std::nullopt, std::nullopt },
        { "//", std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt },
    };
    for (const auto& [path, parent, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(parent_folder(path), parent);
        EXPECT_EQ(file_name(path), name);
    }
}

class AtomicWrite : public ::testing::Test {
protected:
    TempDir m_temp;
    // This initialiser uses m_temp, so m_temp must stay declared first; members are initialised in
    // declaration order.
    std::string m_target = m_temp / "a.txt";
};

TEST_F(AtomicWrite, CreatesReplacesAndTruncatesLeavingOnlyTheTarget)
{
    const std::string big(3 * 1024 * 1024 + 7, 'b');
    // The bodies cover a new file, growth past 3 MiB, truncation to empty and an embedded NUL.
    // After each save only the target is left, with no temporary file beside it.
    for (const std::string& body : { "one"s, big, ""s, "a\0b"s }) {
        SCOPED_TRACE(body.size());
        ASSERT_EQ(shown(write_file_atomically(m_target, bytes_of(body))), "done");
        EXPECT_EQ(read_file(m_target), body);
        EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "a.txt" });
    }
}

// A page's bytes arrive as a sealed memory file and are copied from it by the system, in pieces with their own
// writeback requests; a descriptor it cannot copy from (a folder here) leaves the write to the mapping. Sizes on,
// beside and between the piece boundaries, with a pattern that shows any byte taken from the wrong offset.
TEST_F(AtomicWrite, SealedMemoryFileIsCopiedWhole)
{
    constexpr std::size_t piece = 8 * 1024 * 1024;
    const UniqueFd folder(::open(m_temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const std::size_t size :
        { std::size_t(0), std::size_t(1), std::size_t(4097), piece - 1, piece, 2 * piece + 5 }) {
        std::vector<std::uint8_t> pattern(size);
        for (std::size_t i = 0; i < size; ++i)
            pattern[i] = static_cast<std::uint8_t>(i * 131 + i / 4096 + 7);
        auto memfd = platform::sealed_memfd("test", pattern.data(), size);
        ASSERT_TRUE(memfd);
        const auto incoming = platform::IncomingBytes::map_sealed(memfd->release(), size);
        ASSERT_TRUE(incoming);
        // An empty sealed memory file gives no sealed descriptor (-1); a non-empty one gives a
        // real descriptor.
        EXPECT_EQ(incoming->sealed_fd() >= 0, size > 0);
        const std::string expected(pattern.begin(), pattern.end());
        for (const int source : { incoming->sealed_fd(), folder.get() }) {
            SCOPED_TRACE(std::to_string(size) + (source == folder.get() ? " through the mapping" : " copied"));
            ASSERT_EQ(shown(write_file_atomically(GrantedPath { m_target }, WriteContent { incoming->data(), source })),
                "done");
            EXPECT_EQ(read_file(m_target), expected);
            EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "a.txt" });
        }
    }
    // Bytes held in a vector have no sealed descriptor to copy from.
    EXPECT_EQ(platform::IncomingBytes(std::vector<std::uint8_t> { 1 }).sealed_fd(), -1);
}

TEST_F(AtomicWrite, NonUtf8NameIsWrittenUnderItsOwnBytes)
{
    const std::string target = m_temp / "\xff.txt";
    ASSERT_TRUE(write_file_atomically(target, bytes_of("x")));
    EXPECT_EQ(read_file(target), "x");
    EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "\xff.txt" });
}

TEST_F(AtomicWrite, ReplacesALinkInsteadOfWritingThrough)
{
    write_file(m_temp / "other", "other");
    fs::create_symlink("other", m_target);
    ASSERT_TRUE(write_file_atomically(m_target, bytes_of("new")));
    // The link itself is replaced by a regular file, and the file it pointed to keeps its old
    // content.
    EXPECT_FALSE(fs::is_symlink(m_target));
    EXPECT_EQ(read_file(m_target), "new");
    EXPECT_EQ(read_file(m_temp / "other"), "other");
}

mode_t mode_of(const std::string& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masks with 07777 so the setuid, setgid and sticky bits are compared too, not only the
    // permission bits.
    return info.st_mode & 07777;
}

// A save keeps the replaced file's permission bits whatever the umask says, and never more than they were (the
// bits beyond them are dropped, as a write drops them); a new file gets the usual mode, 0666 less the umask.
TEST_F(AtomicWrite, KeepsTheReplacedFilesPermissionsAndGivesANewFileTheUsualMode)
{
    const struct {
        mode_t before;
        mode_t umask;
        mode_t after;
    } cases[] = {
        { 0600, 022, 0600 },
        { 0600, 0, 0600 },
        { 0640, 077, 0640 },
        { 0604, 022, 0604 },
        { 0755, 077, 0755 },
        { 0400, 022, 0400 },
        { 04755, 022, 0755 },
    };
    for (const auto& [before, umask, after] : cases) {
        SCOPED_TRACE(std::to_string(before) + " under umask " + std::to_string(umask));
        write_file(m_target, "old");
        ASSERT_EQ(::chmod(m_target.c_str(), before), 0);
        // The umask is process-wide, so it is restored right after the call and before any ASSERT
        // that could return and leave it changed.
        const mode_t previous = ::umask(umask);
        const auto written = write_file_atomically(m_target, bytes_of("new"));
        ::umask(previous);
        ASSERT_EQ(shown(written), "done");
        EXPECT_EQ(read_file(m_target), "new");
        EXPECT_EQ(mode_of(m_target), after);
        ASSERT_EQ(::unlink(m_target.c_str()), 0);
    }
    for (const mode_t umask : { 022, 027, 077 }) {
        SCOPED_TRACE("new file under umask " + std::to_string(umask));
        const mode_t previous = ::umask(umask);
        const auto written = write_file_atomically(m_target, bytes_of("new"));
        ::umask(previous);
        ASSERT_EQ(shown(written), "done");
        // For example, umask 022 gives 0644, 027 gives 0640 and 077 gives 0600.
        EXPECT_EQ(mode_of(m_target), 0666 & ~umask);
        ASSERT_EQ(::unlink(m_target.c_str()), 0);
    }
    // A link in the target's place gives way to a file as private as the file the link led to.
    write_file(m_temp / "private", "private");
    ASSERT_EQ(::chmod((m_temp / "private").c_str(), 0600), 0);
    fs::create_symlink("private", m_target);
    ASSERT_TRUE(write_file_atomically(m_target, bytes_of("new")));
    EXPECT_FALSE(fs::is_symlink(m_target));
    // The new file takes the mode of the file the link led to (0600), not the 0666-less-umask of a
    // new file.
    EXPECT_EQ(mode_of(m_target), 0600U);
}

// A process that may give files away (root) gives the new file the replaced file's owner and group.
TEST_F(AtomicWrite, KeepsTheReplacedFilesOwnerWhereItMay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    write_file(m_target, "old");
    ASSERT_EQ(::chown(m_target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(m_target.c_str(), 0640), 0);
    ASSERT_EQ(shown(write_file_atomically(m_target, bytes_of("new"))), "done");
    struct stat info { };
    ASSERT_EQ(::stat(m_target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534U);
    EXPECT_EQ(info.st_gid, 65534U);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
}

// A process id no process can have: above the system's largest.
long gone_pid()
{
    std::ifstream limit("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    // A failed read leaves 0, which the EXPECT reports, and the function then returns 1.
    limit >> pid_max;
    EXPECT_GT(pid_max, 0);
    return pid_max + 1;
}

// A save removes the temporary files that stopped saves of the same target left beside it, and nothing else: not
// one of a running save (of this process, of a process that still runs, or holding its lock), not one of another
// target, not a name that is near the form but not of it, not a folder or a link of that name.
TEST_F(AtomicWrite, RemovesWhatStoppedSavesOfTheSameTargetLeftAndNothingElse)
{
    const std::string gone = std::to_string(gone_pid());
    const std::string mine = std::to_string(::getpid());
    const std::string long_name(240, 'l');
    // Stale names have the form "." + target + ".qv-" + pid + "-" + counter + ".tmp", where the
    // pid belongs to no process and the counter is at most nine digits with no leading zero.
    const std::vector<std::string> stale {
        ".a.txt.qv-" + gone + "-5.tmp",
        ".a.txt.qv-" + gone + "-0.tmp",
        ".a.txt.qv-" + gone + "-999999999.tmp",
    };
    // Kept are names whose pid is this process or 1, a counter of ten digits or with a leading
    // zero, a pid with a leading zero, a differently cased or extended suffix, a missing leading
    // dot, another target, and an empty pid, missing counter or non-digit counter.
    const std::vector<std::string> kept {
        ".a.txt.qv-" + mine + "-6.tmp",
        ".a.txt.qv-1-6.tmp",
        ".a.txt.qv-" + gone + "-05.tmp",
        ".a.txt.qv-" + gone + "-1000000000.tmp",
        ".a.txt.qv-0" + gone + "-5.tmp",
        ".a.txt.qv-" + gone + "-5.TMP",
        ".a.txt.qv-" + gone + "-5.tmp~",
        "a.txt.qv-" + gone + "-5.tmp",
        ".b.txt.qv-" + gone + "-5.tmp",
        ".xa.txt.qv-" + gone + "-5.tmp",
        ".a.txt.qv--5.tmp",
        ".a.txt.qv-" + gone + ".tmp",
        ".a.txt.qv-" + gone + "-x.tmp",
    };
    for (const auto& name : stale)
        write_file(m_temp / name, "left");
    for (const auto& name : kept)
        write_file(m_temp / name, "kept");
    const std::string locked = ".a.txt.qv-" + gone + "-7.tmp";
    write_file(m_temp / locked, "locked");
    // An exclusive flock held on a name with a dead pid marks it as still in use, so the save must
    // leave it.
    const UniqueFd lock(::open((m_temp / locked).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const std::string folder = ".a.txt.qv-" + gone + "-8.tmp";
    fs::create_directory(m_temp / folder);
    const std::string link = ".a.txt.qv-" + gone + "-9.tmp";
    write_file(m_temp / "linked", "linked");
    // A link and a folder of the stale form are kept, and the link's target is left untouched.
    fs::create_symlink("linked", m_temp / link);

    ASSERT_EQ(shown(write_file_atomically(m_target, bytes_of("new"))), "done");
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({ "a.txt", locked, folder, link, "linked" });
    EXPECT_EQ(entries_of(m_temp.path()), expected);
    EXPECT_EQ(read_file(m_temp / "linked"), "linked");

    // A name too long for the form is cut short in it; the cut form is matched.
    const std::string long_target = m_temp / long_name;
    const std::string cut_stale
        = "." + long_name.substr(0, 255 - 1 - (".qv-" + gone + "-3.tmp").size()) + ".qv-" + gone + "-3.tmp";
    ASSERT_EQ(cut_stale.size(), 255U);
    write_file(m_temp / cut_stale, "left");
    ASSERT_EQ(shown(write_file_atomically(long_target, bytes_of("new"))), "done");
    EXPECT_FALSE(fs::exists(m_temp / cut_stale));
    EXPECT_EQ(read_file(long_target), "new");
}

// A save killed at any moment leaves the target whole, old or new, never a mix; what it left is gone after the
// next save of the target.
TEST_F(AtomicWrite, ASaveKilledHalfWayLeavesTheTargetOldOrNewAndTheNextSaveCleansUp)
{
    const std::string old_content(1024, 'o');
    write_file(m_target, old_content);
    // 64 MiB keeps the temporary file in place long enough for the parent to see it and kill the
    // child mid-write.
    const std::vector<std::uint8_t> new_content(64 * 1024 * 1024, 'n');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)write_file_atomically(m_target, new_content);
        ::_exit(0);
    }
    // Killed as soon as its temporary file shows, or after it finished when it was quicker than that.
    bool ended = false;
    for (;;) {
        int status = 0;
        // WNOHANG returns the child's pid once it has exited, so a child that finished first is
        // reaped here and not killed.
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        const auto names = entries_of(m_temp.path());
        if (std::ranges::any_of(names, [](const std::string& name) { return name.ends_with(".tmp"); }))
            break;
        std::this_thread::yield();
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const std::string after = read_file(m_target);
    // The failure message gives only the size, not up to 64 MiB of content.
    EXPECT_TRUE(after == old_content || after == std::string(new_content.begin(), new_content.end()))
        << after.size() << " bytes";

    // The child was reaped above, so its pid names no process and its temporary file counts as
    // stale for this save.
    ASSERT_EQ(shown(write_file_atomically(m_target, bytes_of("next"))), "done");
    EXPECT_EQ(read_file(m_target), "next");
    EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "a.txt" });
}

// A file system that takes no more bytes fails the save with the system's text; the target keeps its content and
// no temporary file stays. A file size limit stands in for a full disk here: the write fails in the middle of the
// bytes, as it would on a full disk, without mounting anything.
TEST_F(AtomicWrite, AWriteTheFileSystemRefusesLeavesTheTargetAndNoTemporary)
{
    write_file(m_target, "old");
    std::vector<std::uint8_t> pattern(1024 * 1024, 'x');
    auto memfd = platform::sealed_memfd("test", pattern.data(), pattern.size());
    ASSERT_TRUE(memfd);
    const auto incoming = platform::IncomingBytes::map_sealed(memfd->release(), pattern.size());
    ASSERT_TRUE(incoming);
    struct rlimit previous { };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    // A 64 KiB soft limit lies well inside the 1 MiB body, so the write fails partway through.
    // SIGXFSZ is ignored so the failing write returns EFBIG instead of ending the test process.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto copied
        = write_file_atomically(GrantedPath { m_target }, WriteContent { incoming->data(), incoming->sealed_fd() });
    const auto written = write_file_atomically(m_target, pattern);
    // The limit and the handler are restored before any check, so a failed EXPECT cannot leave
    // them in place for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    ::signal(SIGXFSZ, previous_handler);
    // Both paths, the copy from the sealed descriptor and the plain write of the bytes, must give
    // the same error.
    EXPECT_EQ(shown(copied), "error File too large (os error 27)");
    EXPECT_EQ(shown(written), "error File too large (os error 27)");
    EXPECT_EQ(read_file(m_target), "old");
    EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "a.txt" });
}

TEST_F(AtomicWrite, FailuresLeaveNothingBehind)
{
    fs::create_directory(m_temp / "busy");
    write_file(m_temp / "busy/inside", "kept");
    write_file(m_target, "old");
    // "/" and "" have no parent folder, and "busy/.." has no file name, following the lexical
    // split tested above. The other cases fail at the system with its own text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { m_temp / "missing/a.txt", "not_found: No such file or directory (os error 2)" },
        { m_temp / "a.txt/b.txt", "Not a directory (os error 20)" },
        { m_temp / "busy", "Is a directory (os error 21)" },
        { m_temp / "a.txt/", "Not a directory (os error 20)" },
        { m_temp / "b\0.txt"s, "file name contained an unexpected NUL byte" },
        { "/", "no folder" },
        { "", "no folder" },
        { m_temp / "busy/..", "no file name" },
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(shown(write_file_atomically(path, bytes_of("new"))), "error " + error);
        // Checked after every case, so each failure is shown to leave neither a temporary file nor
        // a changed target.
        EXPECT_EQ(entries_of(m_temp.path()), (std::set<std::string> { "a.txt", "busy" }));
    }
    EXPECT_EQ(read_file(m_target), "old");
    EXPECT_EQ(entries_of(m_temp.path() / "busy"), std::set<std::string> { "inside" });
}

TEST_F(AtomicWrite, NeverRemovesATemporaryFileItDidNotCreate)
{
    const std::string theirs = m_temp / (".a.txt.qv-" + std::to_string(::getpid()) + "-42.tmp");
    write_file(theirs, "theirs");
    // The third argument picks the counter in the temporary name. Here that name already exists
    // for this pid, so creating it fails with EEXIST and the existing file is neither overwritten
    // nor removed.
    EXPECT_EQ(shown(write_file_atomically(m_target, bytes_of("mine"), 42)), "error File exists (os error 17)");
    EXPECT_EQ(read_file(theirs), "theirs");
    EXPECT_FALSE(fs::exists(m_target));

    // A counter whose name is free lets the same save succeed.
    ASSERT_TRUE(write_file_atomically(m_target, bytes_of("mine"), 43));
    EXPECT_EQ(read_file(m_target), "mine");
}

TEST_F(AtomicWrite, FolderThatCanBeWrittenButNotListedIsSavedInto)
{
    if (testkit::ran_unprivileged())
        return;
    // Write and search rights without read rights: the save is expected to succeed even though the
    // folder cannot be listed.
    fs::permissions(m_temp.path(), fs::perms::owner_write | fs::perms::owner_exec);
    const auto written = write_file_atomically(m_target, bytes_of("saved"));
    fs::permissions(m_temp.path(), fs::perms::owner_all);
    EXPECT_EQ(shown(written), "done");
    EXPECT_EQ(read_file(m_target), "saved");
    EXPECT_EQ(entries_of(m_temp.path()), std::set<std::string> { "a.txt" });
}

TEST_F(AtomicWrite, ReadOnlyFolderIsPermissionDenied)
{
    if (testkit::ran_unprivileged())
        return;
    // Without write rights the temporary file cannot be created, so the save fails with EACCES and
    // leaves the folder empty.
    fs::permissions(m_temp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(shown(write_file_atomically(m_target, bytes_of("x"))),
        "error permission_denied: Permission denied (os error 13)");
    fs::permissions(m_temp.path(), fs::perms::owner_all);
    EXPECT_TRUE(entries_of(m_temp.path()).empty());
}

} // namespace
} // namespace quorvane_desktop::files
