/*
 * End-to-end tests of a suite app: a hub page served as the main window opens app windows, here
 * "notes", through desktop.windows and hears their events. The fixture writes a docs folder with a
 * launch file and two text files, the hub page with a shell.json marking the app a suite, and a
 * notes page whose folder placeholder is replaced with docs, so every notes window records its
 * launch files in a file named after its window id. Tests start the shell with all three files and
 * read back the JSON files the pages write; places.json in the data folder holds an app's saved
 * place, written before start when a test needs one.
 */
#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// The hub opens "notes" with the files it was started with, writes down every window event it hears, and when the
// first notes window is gone tries an app that is not there and opens notes once more, without files.
constexpr const char* hub_page = R"(<!doctype html><title>hub</title><script>
const desktop = window.quorvaneDesktop;
const encode = (value) => new TextEncoder().encode(JSON.stringify(value));
(async () => {
  const files = await desktop.launchFiles();
  const folder = files[0].slice(0, files[0].lastIndexOf('/'));
  const heard = [];
  let reopened = false;
  desktop.windows.onChange(async (event) => {
    heard.push(event.type + ' ' + event.id);
    await desktop.writeFile(folder + '/heard.json', encode(heard));
    if (event.type === 'closed' && !reopened) {
      reopened = true;
      const refused = await desktop.windows.open({ app: 'nope' }).catch((e) => e.message);
      const again = await desktop.windows.open({ app: 'notes' });
      await desktop.writeFile(folder + '/reopened.json', encode({ refused, again }));
    }
  });
  const opened = await desktop.windows.open({ app: 'notes', paths: files.filter((f) => !f.endsWith('.qvsheets')) });
  await desktop.writeFile(folder + '/opened.json', encode(opened));
})();
</script>)";

// Each notes window writes down what it was handed, under its own label.
constexpr const char* notes_page = R"(<!doctype html><title>Notes</title><script>
const desktop = window.quorvaneDesktop;
(async () => {
  const files = await desktop.launchFiles();
  const again = await desktop.launchFiles();
  const { windowId } = await desktop.info();
  const folder = ')"
                                   "@FOLDER@"
                                   R"(';
  await desktop.writeFile(folder + '/' + windowId + '.json', new TextEncoder().encode(JSON.stringify({ files, again })));
})();
</script>)";

// Members are built in order, so home exists before docs is computed from it; shell stays null
// until start or a test sets it.
class Suite : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    fs::path docs = home.path() / "docs";
    fs::path root;
    std::unique_ptr<ShellProcess> shell;

    void SetUp() override
    {
        fs::create_directories(docs);
        for (const char* name : { "work.qvsheets", "a.txt", "b.txt" })
            std::ofstream(docs / name) << name;
        root = write_app(home.path() / "site", hub_page, R"({"suite": true})");
        fs::create_directories(root / "apps" / "notes");
        std::string notes = notes_page;
        // Replaces the 8-character "@FOLDER@" with the docs path; the notes page cannot take its
        // folder from its launch files because a notes window opened without files gets none.
        notes.replace(notes.find("@FOLDER@"), 8, docs.string());
        std::ofstream(root / "apps" / "notes" / "index.html") << notes;
    }

    void write_places(const std::string& text)
    {
        // Tests call this before start so the saved place exists when the shell starts.
        fs::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "places.json") << text;
    }

    void start()
    {
        // The .qvsheets file comes first, so the hub's folder taken from files[0] is docs; the hub
        // hands only the two .txt files on to notes.
        shell = std::make_unique<ShellProcess>(home, bus,
            LaunchOptions {
                .args = { (docs / "work.qvsheets").string(), (docs / "a.txt").string(), (docs / "b.txt").string() },
                .desktop_root = root });
    }

    bool is_maximized(const std::string& id)
    {
        // Only the vertical maximized atom is checked.
        return window_state(id).find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
    }
};

TEST_F(Suite, TheHubHearsOfEachWindowBeforeItsOpenAnswers)
{
    // Swaps in a hub that opens notes five times and records, for each, whether its "opened" event
    // had already been heard when open resolved; the listener is registered before any open.
    std::ofstream(root / "index.html") << R"(<!doctype html><title>hub</title><script>
const desktop = window.quorvaneDesktop;
const heard = [];
desktop.windows.onChange((event) => heard.push(event.type + ' ' + event.id));
(async () => {
  const files = await desktop.launchFiles();
  const folder = files[0].slice(0, files[0].lastIndexOf('/'));
  const seen = [];
  for (let i = 0; i < 5; ++i) {
    const opened = await desktop.windows.open({ app: 'notes' });
    seen.push(heard.includes('opened ' + opened.id));
  }
  await desktop.writeFile(folder + '/seen.json', new TextEncoder().encode(JSON.stringify(seen)));
})();
</script>)";
    start();
    EXPECT_EQ(read_json_when(docs / "seen.json"), nlohmann::json({ true, true, true, true, true }))
        << shell->stderr_text();
}

TEST_F(Suite, AnAppWindowComesAndGoesAndOpensAgainWhereItWas)
{
    write_places(R"({"notes":{"x":100,"y":80,"w":1000,"h":700,"maximized":false}})");
    start();
    // The first notes window gets the id "app-notes-1", which is also its window role.
    EXPECT_EQ(read_json_when(docs / "opened.json"), nlohmann::json({ { "id", "app-notes-1" } }))
        << shell->stderr_text();
    EXPECT_EQ(read_json_when(docs / "app-notes-1.json"),
        nlohmann::json({ { "files", { (docs / "a.txt").string(), (docs / "b.txt").string() } },
            { "again", nlohmann::json::array() } }));

    // It opened where the app was last, at that size.
    auto notes = window_with_role(shell->pid(), "app-notes-1");
    ASSERT_FALSE(notes.empty());
    Geometry g;
    EXPECT_TRUE(wait_until([&] {
        g = window_geometry(notes);
        // The size must match exactly, while x may land up to 10 and y up to 40 past the saved
        // place.
        return g.width == 1000 && g.height == 700 && g.x >= 100 && g.x <= 110 && g.y >= 80 && g.y <= 120;
    })) << g.x
        << "," << g.y << " " << g.width << "x" << g.height;
    EXPECT_FALSE(is_maximized(notes));

    // The person moves it and closes it.
    run("wmctrl -i -r " + notes + " -e 0,400,300,-1,-1");
    Geometry moved;
    ASSERT_TRUE(wait_until([&] {
        moved = window_geometry(notes);
        return moved.x != g.x && moved.y != g.y;
    }));
    run("wmctrl -i -c " + notes);

    // The hub heard it open, get the focus and close, in that order.
    auto heard = read_json_when(docs / "heard.json",
        [](const nlohmann::json& value) { return value.dump().find("closed") != std::string::npos; });
    ASSERT_TRUE(heard.is_array()) << shell->stderr_text();
    ASSERT_GE(heard.size(), 3u) << heard;
    EXPECT_EQ(heard[0], "opened app-notes-1");
    EXPECT_EQ(heard[1], "focus app-notes-1");
    // The last entry is checked rather than a fixed index, since further events may come between
    // focus and close.
    EXPECT_EQ(heard[heard.size() - 1], "closed app-notes-1") << heard;

    // The close saved the notes place: the same 1000x700 size, not maximized.
    auto places = read_json_when(home.data_dir() / "places.json");
    ASSERT_TRUE(places.contains("notes")) << places;
    EXPECT_EQ(places["notes"]["w"], 1000);
    EXPECT_EQ(places["notes"]["h"], 700);
    EXPECT_EQ(places["notes"]["maximized"], false);

    // A refused open spends no number; the next window is the second one, back where the first was left.
    EXPECT_EQ(read_json_when(docs / "reopened.json"),
        nlohmann::json({ { "refused", "unknown app nope" }, { "again", { { "id", "app-notes-2" } } } }));
    EXPECT_EQ(read_json_when(docs / "app-notes-2.json")["files"], nlohmann::json::array());
    auto again = window_with_role(shell->pid(), "app-notes-2");
    ASSERT_FALSE(again.empty());
    Geometry back;
    EXPECT_TRUE(wait_until([&] {
        back = window_geometry(again);
        // The reopened window must sit exactly where the moved one was, at the same size.
        return back.x == moved.x && back.y == moved.y && back.width == 1000 && back.height == 700;
    })) << back.x
        << "," << back.y << " " << back.width << "x" << back.height << " vs " << moved.x << "," << moved.y;
}

TEST_F(Suite, APlaceOffEveryMonitorIsDroppedAndTheWindowOpensMaximized)
{
    // A saved x of 1900 must count as lying off every monitor, so the place is dropped and the
    // window opens maximized.
    write_places(R"({"notes":{"x":1900,"y":80,"w":1000,"h":700,"maximized":false}})");
    start();
    auto notes = window_with_role(shell->pid(), "app-notes-1");
    ASSERT_FALSE(notes.empty()) << shell->stderr_text();
    EXPECT_TRUE(wait_until([&] { return is_maximized(notes); }, 10s)) << window_state(notes);
}

TEST_F(Suite, TheBundledExampleOpensAFileHandedToItInNotes)
{
    // Started with only a .txt file and the bundled example app, which opens notes with it.
    shell = std::make_unique<ShellProcess>(home, bus,
        LaunchOptions {
            .args = { (docs / "a.txt").string() }, .desktop_root = fs::path(QV_SOURCE_DIR) / "examples/suite/app" });
    auto notes = window_with_role(shell->pid(), "app-notes-1");
    ASSERT_FALSE(notes.empty()) << shell->stderr_text();
    EXPECT_TRUE(wait_until([&] { return window_title(notes) == "Notes"; })) << window_title(notes);
    // The example's header bar is drawn in its colour once the page has loaded.
    auto g = window_geometry(notes);
    EXPECT_TRUE(wait_until([&] { return screen_pixel(g.x + g.width / 2, g.y + 10) == "#1F7A5C"; }))
        << screen_pixel(g.x + g.width / 2, g.y + 10);
    // The main window of the bundled suite is titled "Vantry".
    EXPECT_EQ(window_title(window_with_role(shell->pid(), "main")), "Vantry");
}

} // namespace
} // namespace quorvane_desktop::e2e
