/*
 * Tests the window side of the suite: reading an app id out of a window label, decoding open
 * arguments, the checks an open request passes in order, how handing files on keeps grants narrow,
 * the window list JSON, and how window places are parsed, written, saved and fitted to monitors.
 * The OpenChecks fixture gives its tests a temporary app folder and a documents folder with one
 * file already granted, built anew in SetUp. The place tests follow a place from text through a
 * Suite's save to disk, and from platform positions and sizes to a place that shows on a monitor.
 */
#include "core/command.h"
#include "files/grants.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "windows/app_windows.h"
#include "windows/places.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::windows {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;

TEST(AppWindows, ReadsTheAppIdOutOfALabel)
{
    // Labels have the form "app-<id>-<number>", and the id is all text before the last dash. So
    // "app-x--7" gives "x-" and "app--5" gives an empty id. The number is decimal with at most one
    // leading '+' and any leading zeros, up to 4294967295, the largest 32-bit unsigned value. One
    // more than that is refused, and so are a missing or non-digit number and any other word.
    // "Main" fails because the match is case-sensitive.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        { "main", "vantry" },
        { "app-x-1", "x" },
        { "app-x-+7", "x" },
        { "app-x-07", "x" },
        { "app-a-b-3", "a-b" },
        { "app-x-4294967295", "x" },
        { "app--5", "" },
        { "app-x--7", "x-" },
        { "app-x-4294967296", std::nullopt },
        { "app-x-", std::nullopt },
        { "app-x", std::nullopt },
        { "app-x-+", std::nullopt },
        { "app-x-++7", std::nullopt },
        { "app-x--", std::nullopt },
        { "app-x-7a", std::nullopt },
        { "app-x- 7", std::nullopt },
        { "app-", std::nullopt },
        { "account", std::nullopt },
        { "popup-0", std::nullopt },
        { "Main", std::nullopt },
        { "", std::nullopt },
    };
    // Streaming the label names the failing row, since the loop runs all cases in one test.
    for (const auto& [label, app_id] : cases)
        EXPECT_EQ(app_id_of_label(label), app_id) << label;
}

TEST(AppWindows, DecodesOpenArgsFromAnObjectOrAShortArray)
{
    // The decoder takes JSON already parsed, so each case here starts from text through
    // nlohmann::json::parse.
    auto decode = [](const char* text) { return ArgDecoder<OpenArgs>::decode(nlohmann::json::parse(text)); };
    // By name, unknown fields such as "extra" are ignored rather than refused.
    auto args = decode(R"({"app":"notes","paths":["/a","/b"],"search":"?q=1","extra":5})");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->app, "notes");
    EXPECT_EQ(args->paths, (std::vector<std::string> { "/a", "/b" }));
    EXPECT_EQ(args->search, "?q=1");

    // An array is read by position as app, paths, search, and only app is required; the missing
    // ones stay empty.
    args = decode(R"(["notes"])");
    ASSERT_TRUE(args) << args.error();
    EXPECT_TRUE(args->paths.empty());
    EXPECT_EQ(args->search, "");
    args = decode(R"(["notes", ["/a"], "?x"])");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->paths, std::vector<std::string> { "/a" });
    EXPECT_EQ(args->search, "?x");

    // Each refusal text is compared exactly. A null search is refused, although leaving search out
    // is accepted. Arrays must hold one to three elements.
    const std::vector<std::pair<const char*, const char*>> refused {
        { R"({"paths":[]})", "missing field `app`" },
        { R"({"app":"notes","search":null})", "invalid type: null, expected a string" },
        { R"({"app":"notes","paths":"/a"})", "invalid type: string \"/a\", expected a sequence" },
        { R"({"app":"notes","paths":[1]})", "invalid type: integer `1`, expected a string" },
        { R"({"app":7})", "invalid type: integer `7`, expected a string" },
        { R"([])", "invalid length 0, expected struct OpenArgs with 3 elements" },
        { R"(["a",[],"",1])", "invalid length 4, expected fewer elements in array" },
        { R"("notes")", "invalid type: string \"notes\", expected struct OpenArgs" },
        { R"(null)", "invalid type: null, expected struct OpenArgs" },
    };
    for (const auto& [text, error] : refused) {
        auto result = decode(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), error) << text;
    }
}

// An app folder with one app whose page is there and one whose folder has none.
class OpenChecks : public ::testing::Test {
protected:
    // Holds the apps folder tree that the suite looks up pages in.
    testkit::TempDir root { "qv-suite-root" };
    // Holds the user files that grants cover; it is kept apart from root so an app folder is never
    // granted by accident.
    testkit::TempDir docs { "qv-suite-docs" };
    // The first argument turns suite mode on; the end of RefusesInTheOrderOfItsChecks builds one
    // with false to reach the "off" refusal.
    Suite suite { true, root.path() };
    files::Grants grants { std::nullopt, {} };

    void SetUp() override
    {
        fs::create_directories(root.path() / "apps/notes");
        // A folder with no index.html, for the "unknown app empty" row.
        fs::create_directories(root.path() / "apps/empty");
        testkit::write_file(root.path() / "apps/notes/index.html", "<!doctype html>");
        testkit::write_file(docs.path() / "a.txt", "a");
        // Only a.txt is granted here, so any other path under docs counts as ungranted unless a
        // test grants it.
        files::grant_file(grants, docs / "a.txt");
    }

    // Maps success to an empty string so each case row can compare a single text.
    std::string refusal(const std::string& caller, const OpenArgs& args)
    {
        auto checked = check_open(suite, caller, args, grants);
        return checked ? "" : checked.error();
    }
};

// Each row fails at exactly one step. The steps run in order: the caller must be "main"; the app
// name must be well formed; the app folder must hold a page; the search must be valid; and every
// path must be granted. A row with two faults shows which step comes first. For example, "missing"
// with search "bad" reports the app, and a bad search with an ungranted path reports the search.
TEST_F(OpenChecks, RefusesInTheOrderOfItsChecks)
{
    const std::string granted = docs / "a.txt";
    // One '?' plus 511 'x' gives 512 bytes, the longest search accepted; the "longest_search + x"
    // row at 513 bytes is refused.
    const std::string longest_search = std::string(1, '?').append(511, 'x');
    const struct {
        std::string caller;
        OpenArgs args;
        std::string refusal;
    } cases[] = {
        { "main", { "notes", { granted }, "?a=1&b=2" }, "" },
        { "main", { "notes", {}, "?" }, "" },
        { "main", { "notes", {}, longest_search }, "" },
        { "app-notes-1", { "notes", {}, "" }, "not_allowed: only the hub opens windows" },
        { "account", { "", {}, "" }, "not_allowed: only the hub opens windows" },
        { "main", { "vantry", {}, "" }, "unknown app" },
        { "main", { "", {}, "" }, "unknown app" },
        { "main", { std::string(33, 'a'), {}, "" }, "unknown app" },
        { "main", { "Notes", {}, "" }, "unknown app" },
        { "main", { "no-tes", {}, "" }, "unknown app" },
        { "main", { "../notes", {}, "" }, "unknown app" },
        { "main", { "empty", {}, "" }, "unknown app empty" },
        { "main", { "missing", {}, "bad" }, "unknown app missing" },
        { "main", { "notes", {}, "a=1" }, "bad search" },
        { "main", { "notes", {}, "?a b" }, "bad search" },
        { "main", { "notes", {}, "?a#b" }, "bad search" },
        { "main", { "notes", {}, "?a\\b" }, "bad search" },
        { "main", { "notes", {}, "?a\x7f" }, "bad search" },
        { "main", { "notes", {}, "?\xc3\xa9" }, "bad search" },
        { "main", { "notes", {}, longest_search + "x" }, "bad search" },
        { "main", { "notes", { granted, "/etc/passwd" }, "bad" }, "bad search" },
        { "main", { "notes", { granted, "/etc/passwd", "/etc/shadow" }, "" }, "not_allowed: /etc/passwd" },
        { "main", { "notes", { docs / "../a.txt" }, "" }, "not_allowed: " + (docs / "../a.txt") },
    };
    for (const auto& row : cases)
        EXPECT_EQ(refusal(row.caller, row.args), row.refusal) << row.caller << " " << row.args.app;

    // With the suite off, that refusal comes before the caller check, even for an app window as
    // caller.
    const Suite off { false, root.path() };
    EXPECT_EQ(check_open(off, "app-notes-1", { "vantry", {}, "" }, grants).error(), "off: not the suite");
}

// A refreshed path is expected at the front of the file list. A path covered by a granted folder
// is never added as a file of its own.
TEST_F(OpenChecks, HandingAFileOnWidensNoGrant)
{
    // Saved alone, without its folder: opening it in an app must not bring the folder.
    const std::string sheet = docs / "plan.qvsheets";
    testkit::write_file(sheet, "sheet");
    files::grant_file(grants, sheet);
    files::refresh_file_grant(grants, sheet);
    EXPECT_FALSE(files::is_granted(grants, docs / "other.txt"));
    // One file was granted in SetUp and the sheet after it. Finding the sheet first shows that
    // refreshing moved it to the front.
    EXPECT_EQ(grants.list().files.front(), sheet);
    EXPECT_TRUE(grants.list().dirs.empty());

    // A path covered by its folder stays covered by it alone, and reached beneath it.
    files::grant_folder(grants, docs.str());
    // a.txt was already a file grant and is refreshed to the front; b.txt is covered by the folder
    // only and does not join the list.
    files::refresh_file_grant(grants, docs / "a.txt");
    files::refresh_file_grant(grants, docs / "b.txt");
    EXPECT_EQ(grants.list().files, (std::vector<std::string> { docs / "a.txt", sheet }));
    auto beneath = files::require_granted_path(grants, docs / "b.txt");
    ASSERT_TRUE(beneath);
    // folder_length is the length of the granting folder's path, so the folder is the leading part
    // of the file's path string.
    EXPECT_EQ(beneath->folder_length, docs.str().size());

    // A file granted as a regular file and swapped for a link since stays refused through the link.
    const std::string swapped = docs / "swapped.txt";
    testkit::write_file(swapped, "x");
    files::grant_file(grants, swapped);
    fs::remove(swapped);
    // The grant was made while this was a regular file; the link now replaces it with the same
    // name.
    fs::create_symlink("/etc/hostname", swapped);
    files::refresh_file_grant(grants, swapped);
    auto granted = files::require_granted_path(grants, swapped);
    ASSERT_TRUE(granted);
    // The grant is still found, but marked not to follow the link, so the link's target outside
    // the grant stays out of reach.
    EXPECT_FALSE(granted->follow_link);
    EXPECT_EQ(grants.list().files.front(), swapped);
}

TEST(AppWindows, ListsTheHubFirstThenAppWindowsByLabel)
{
    std::vector<ListedWindow> list {
        { "app-b-2", "b", "B", false },
        { "app-a-9", "a", "A 9", false },
        { "main", "vantry", "Hub \"one\"", true },
        { "app-a-10", "a", "A 10", false },
    };
    // "main" sorts first, and the rest sort by label as text. "app-a-10" comes before "app-a-9"
    // because '1' is below '9' byte by byte; the numbers are not compared as numbers.
    sort_window_list(list);
    std::vector<std::string> order;
    for (const auto& entry : list)
        order.push_back(entry.id);
    EXPECT_EQ(order, (std::vector<std::string> { "main", "app-a-10", "app-a-9", "app-b-2" }));
    // Keeping the first two rows leaves a short list to compare as JSON. The fields appear in the
    // order id, app, title, focused, and quotes in the title are escaped.
    list.resize(2);
    EXPECT_EQ(window_list_json(list),
        R"([{"id":"main","app":"vantry","title":"Hub \"one\"","focused":true},)"
        R"({"id":"app-a-10","app":"a","title":"A 10","focused":false}])");
    EXPECT_EQ(window_list_json({}), "[]");
    EXPECT_EQ(window_event_json("closed", "app-a-10"), R"({"id":"app-a-10","type":"closed"})");
}

// A place is an object of x, y, w, h and maximized in any order, with extra fields ignored, or an
// array of exactly those five. When the same name appears twice the last one wins. A field
// repeated inside one object is refused. x and y must fit a 32-bit int, w and h a 32-bit unsigned,
// and maximized must be a boolean. Anything else in any entry, trailing text, a top-level array,
// empty text or a leading byte-order mark gives no places at all.
TEST(Places, ReadsEveryPlaceOrNone)
{
    const Place abc { -8, 0, 1200, 800, false };
    const std::vector<std::pair<std::string, Places>> cases {
        { R"({"abc":{"x":-8,"y":0,"w":1200,"h":800,"maximized":false}})", { { "abc", abc } } },
        { R"( {"abc":[-8,0,1200,800,false]} )", { { "abc", abc } } },
        { R"({"abc":{"maximized":false,"h":800,"w":1200,"y":0,"x":-8,"z":[1,{}]}})", { { "abc", abc } } },
        { R"({"abc":{"x":1,"y":1,"w":1,"h":1,"maximized":true},"abc":[-8,0,1200,800,false]})", { { "abc", abc } } },
        { R"({"a":[-2147483648,2147483647,4294967295,0,true]})",
            { { "a", { INT32_MIN, INT32_MAX, UINT32_MAX, 0, true } } } },
        { R"({})", {} },
        // One bad place spoils them all.
        { R"({"good":[0,0,10,10,false],"bad":{"x":0,"y":0,"w":10,"h":10}})", {} },
        { R"({"abc":{"x":0,"y":0,"w":-5,"h":10,"maximized":false}})", {} },
        { R"({"abc":{"x":1.5,"y":0,"w":5,"h":10,"maximized":false}})", {} },
        { R"({"abc":{"x":2147483648,"y":0,"w":5,"h":10,"maximized":false}})", {} },
        { R"({"abc":{"x":0,"y":0,"w":4294967296,"h":10,"maximized":false}})", {} },
        { R"({"abc":{"x":0,"y":0,"w":5,"h":10,"maximized":0}})", {} },
        { R"({"abc":{"x":0,"x":1,"y":0,"w":5,"h":10,"maximized":false}})", {} },
        { R"({"abc":[0,0,5,10]})", {} },
        { R"({"abc":[0,0,5,10,false,1]})", {} },
        { R"({"abc":null})", {} },
        { R"({"abc":[0,0,5,10,false]} x)", {} },
        { R"([{"abc":[0,0,5,10,false]}])", {} },
        { "", {} },
        { "\xef\xbb\xbf{}", {} },
    };
    for (const auto& [text, places] : cases)
        EXPECT_EQ(parse_places(text), places) << text;
}

TEST(Places, WritesCompactlyAndRereadsWhatItWrote)
{
    // The quote inside the first name checks that names are escaped when written and read back the
    // same.
    const Places places { { "a\"b", { -8, 0, 1200, 800, false } }, { "z", { 5, -6, 7, 8, true } } };
    const std::string text = places_json(places);
    // Output is compact and always in object form, with names in sorted order, so "a\"b" comes
    // before "z".
    EXPECT_EQ(text,
        R"({"a\"b":{"x":-8,"y":0,"w":1200,"h":800,"maximized":false},"z":{"x":5,"y":-6,"w":7,"h":8,"maximized":true}})");
    EXPECT_EQ(parse_places(text), places);
    EXPECT_EQ(places_json({}), "{}");
}

TEST(Places, SavingRewritesTheWholeFileAndDropsWhatItDidNotRead)
{
    testkit::TempDir dir { "qv-places" };
    const fs::path file = dir.path() / "data" / "places.json";
    fs::create_directories(file.parent_path());
    testkit::write_file(file, R"({"old":{"x":1,"y":2,"w":3,"h":4,"maximized":false,"note":"kept in memory only"}})");
    // The arguments are suite off, no apps folder, the places file and the places read from it at
    // start.
    Suite suite { false, {}, file, read_places(file) };
    save_place(suite, "notes", { 10, 20, 1000, 700, true });
    // The whole file is rewritten from the places held in memory. "note" was not read into a
    // Place, so it is gone, and "notes" comes before "old" by name.
    EXPECT_EQ(testkit::read_file(file),
        R"({"notes":{"x":10,"y":20,"w":1000,"h":700,"maximized":true},"old":{"x":1,"y":2,"w":3,"h":4,"maximized":false}})");

    // A malformed file is read as nothing and replaced whole; a missing folder is made.
    testkit::write_file(file, R"({"old":[1,2,3,4,"no"]})");
    // The malformed text reads as no places. The save then writes only the new place, and it
    // creates the two missing folders on the way.
    Suite fresh { false, {}, dir.path() / "new" / "deeper" / "places.json", read_places(file) };
    EXPECT_TRUE(fresh.places().empty());
    save_place(fresh, "notes", { 0, 0, 960, 600, false });
    EXPECT_EQ(testkit::read_file(*fresh.places_path()), R"({"notes":{"x":0,"y":0,"w":960,"h":600,"maximized":false}})");
}

TEST(Places, AFileBeyondTheLimitIsMalformedAndTheNextSaveReplacesIt)
{
    testkit::TempDir dir { "qv-places" };
    const fs::path file = dir.path() / "places.json";
    const std::string place = R"({"old":[1,2,3,4,false]})";
    // Appends spaces so the text is exactly the given size, staying valid JSON while growing past
    // the limit.
    const auto padded = [&](std::uint64_t size) { return place + std::string(size - place.size(), ' '); };

    testkit::write_file(file, padded(places_file_limit));
    // A file of exactly places_file_limit bytes is still read.
    EXPECT_EQ(read_places(file).size(), 1u);

    // One byte over the limit, the file reads as if malformed, so load_suite starts with no
    // places.
    testkit::write_file(file, padded(places_file_limit + 1));
    const auto suite = load_suite(false, {}, file);
    EXPECT_TRUE(suite->places().empty());
    save_place(*suite, "notes", { 0, 0, 960, 600, false });
    EXPECT_EQ(testkit::read_file(file), R"({"notes":{"x":0,"y":0,"w":960,"h":600,"maximized":false}})");
}

TEST(Places, ASaveThatChangesNothingLeavesTheFileAlone)
{
    testkit::TempDir dir { "qv-places" };
    const fs::path file = dir.path() / "places.json";
    const auto inode = [&] {
        struct stat info { };
        // Returns inode 0 when the file cannot be stat'ed, so a missing file also shows up as a
        // change.
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    // Written by an earlier run exactly as this one would write it.
    testkit::write_file(file, R"({"notes":{"x":1,"y":2,"w":3,"h":4,"maximized":false}})");
    const auto suite = load_suite(false, {}, file);
    const auto first = inode();
    // The same place is already in memory and on disk, so no write happens and the inode stays the
    // same.
    save_place(*suite, "notes", { 1, 2, 3, 4, false });
    EXPECT_EQ(inode(), first);

    // Every save replaces the file by a new one, so a new inode tells a write.
    save_place(*suite, "notes", { 5, 6, 7, 8, true });
    const auto second = inode();
    // Each write replaces the file with a new one instead of writing into it, so the inode
    // changes.
    EXPECT_NE(second, first);
    save_place(*suite, "notes", { 5, 6, 7, 8, true });
    EXPECT_EQ(inode(), second);
    EXPECT_EQ(parse_places(testkit::read_file(file)), (Places { { "notes", { 5, 6, 7, 8, true } } }));
}

TEST(Places, WithoutADataFolderPlacesLiveInMemory)
{
    // With no places path given, saves only change the places held in memory; the second save
    // replaces the first place of the same name.
    Suite suite { false };
    save_place(suite, "notes", { 1, 2, 3, 4, false });
    save_place(suite, "notes", { 5, 6, 7, 8, true });
    EXPECT_EQ(suite.places(), (Places { { "notes", { 5, 6, 7, 8, true } } }));
}

TEST(Places, AFailedWriteKeepsThePlaceForTheNextSave)
{
    if (testkit::ran_unprivileged())
        return;
    testkit::TempDir dir { "qv-places" };
    Suite suite { false, {}, dir.path() / "places.json" };
    ::chmod(dir.path().c_str(), 0500);
    // The folder was made read-only just before this save, so the file cannot be created; it is
    // made writable again before the checks.
    save_place(suite, "a", { 1, 1, 1, 1, false });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_FALSE(fs::exists(*suite.places_path()));
    save_place(suite, "b", { 2, 2, 2, 2, false });
    // The failed save kept "a" in memory, so the next save writes both places.
    EXPECT_EQ(parse_places(testkit::read_file(*suite.places_path())).size(), 2u);
}

TEST(Places, TakesTheContentSizeInLogicalPixels)
{
    // Size is divided by the scale (2000x1200 at 2.0 gives 1000x600), but the position is kept as
    // given.
    EXPECT_EQ(place_of(false, platform::Position { 10, -20 }, platform::Size { 2000, 1200 }, 2.0),
        (Place { 10, -20, 1000, 600, false }));
    // 1001 / 2 and 601 / 2 come out as 500 and 300, rounded down.
    EXPECT_EQ(place_of(true, platform::Position { 0, 0 }, platform::Size { 1001, 601 }, 2.0),
        (Place { 0, 0, 500, 300, true }));
    EXPECT_EQ(
        place_of(false, platform::Position {}, platform::Size { 800, 600 }, 0.0), (Place { 0, 0, 800, 600, false }));
    // A negative width becomes 0 instead of wrapping in the unsigned w.
    EXPECT_EQ(place_of(false, platform::Position {}, platform::Size { -5, 600 }, 1.0), (Place { 0, 0, 0, 600, false }));
    EXPECT_EQ(place_of(false, std::nullopt, platform::Size { 800, 600 }, 1.0), std::nullopt);
    EXPECT_EQ(place_of(false, platform::Position {}, std::nullopt, 1.0), std::nullopt);
}

// A place is kept only when at least 64 pixels across and 32 down lie on a monitor. On a 1920-wide
// screen, x=1856 leaves 1920-1856=64 across and is kept, while 1857 leaves 63. y=-10 with h=42
// leaves 32 down. x=-336 with w=400 leaves 64. The extreme rows show the sums do not overflow.
TEST(Places, KeepsOnlyAPlaceThatShowsOnAMonitor)
{
    const std::vector<Monitor> one { { 0, 0, 1920, 1080 } };
    const struct {
        Place place;
        bool kept;
    } cases[] = {
        { { 1856, 0, 400, 800, false }, true }, // 64 across
        { { 1857, 0, 400, 800, false }, false }, // 63 across
        { { 0, -10, 400, 42, false }, true }, // 32 down
        { { 0, -10, 400, 41, false }, false }, // 31 down
        { { -336, 0, 400, 800, false }, true },
        { { -337, 0, 400, 800, false }, false },
        { { INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX, false }, false },
        { { INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX, false }, true },
    };
    for (const auto& row : cases) {
        EXPECT_EQ(place_if_on_screen(row.place, one).has_value(), row.kept) << row.place.x << "," << row.place.y;
    }
    EXPECT_EQ(place_if_on_screen(std::nullopt, one), std::nullopt);
    // With no monitors there is nowhere to show a place, so none is kept.
    EXPECT_EQ(place_if_on_screen(Place { 0, 0, 400, 400, false }, {}), std::nullopt);

    // On the second of two monitors, at its scale.
    const std::vector<Monitor> two { { 0, 0, 1920, 1080, 1 }, { 1920, 0, 3840, 2160, 2 } };
    const Place right { 2400, 200, 1000, 600, false };
    EXPECT_EQ(place_if_on_screen(right, two), right);
    // The position is divided by the scale of the monitor it shows on: 2400/2=1200 and 200/2=100.
    // On the first monitor, at scale 1, x stays 100.
    EXPECT_EQ(logical_position(right, two).x, 1200);
    EXPECT_EQ(logical_position(right, two).y, 100);
    EXPECT_EQ(logical_position({ 100, 50, 1000, 600, false }, two).x, 100);
}

} // namespace
} // namespace quorvane_desktop::windows
