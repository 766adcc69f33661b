#include "e2e/support/shell_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace quorvane_desktop::e2e {
namespace {

namespace fs = std::filesystem;

// The page runs the test's steps one after another; each step's value (or its error) lands in step-N.json in the
// folder of the launch file, which the launch file's extension grants.
std::string steps_page(const std::vector<std::string>& steps)
{
    std::string list;
    for (const auto& step : steps)
        list += "async () => { " + step + " },\n";
    return R"(<!doctype html><title>dialogs</title>
<style>html, body { margin: 0; height: 100%; }</style><body><script>
const d = window.quorvaneDesktop;
const enc = (value) => new TextEncoder().encode(JSON.stringify(value));
const text = async (path) => new TextDecoder().decode(await d.readFile(path));
const refused = async (call) => { try { await call(); return false; } catch (e) { return e.code === 'not_allowed'; } };
const settle = (ms) => new Promise((done) => setTimeout(done, ms));
let rec;
const steps = [
)" + list
        + R"(];
(async () => {
  const files = await d.launchFiles();
  rec = files[0].slice(0, files[0].lastIndexOf('/'));
  for (let i = 0; i < steps.length; ++i) {
    let result;
    try { result = { ok: await steps[i]() }; } catch (e) { result = { error: String(e.message || e) }; }
    await d.writeFile(rec + '/step-' + (i + 1) + '.json', enc(result === undefined ? null : result));
  }
})();
</script>)";
}

class Dialogs : public ::testing::Test {
protected:
    XSession x;
    TempHome home;
    SessionBus bus;
    fs::path rec = home.path() / "rec";
    fs::path other = home.path() / "other";
    std::unique_ptr<ShellProcess> shell;

    void SetUp() override
    {
        fs::create_directories(rec / "got");
        fs::create_directories(other / "several");
        std::ofstream(rec / "start.qvsheets") << "start";
        std::ofstream(other / "b.txt") << "bee";
        std::ofstream(other / "a.qvsheets") << "sheet";
        for (const char* name : { "x.txt", "y.txt", "z.txt" })
            std::ofstream(other / "several" / name) << name;
    }

    void start(const std::vector<std::string>& steps)
    {
        const auto root = write_app(home.path() / "site", steps_page(steps));
        shell = std::make_unique<ShellProcess>(home, bus,
            LaunchOptions { .args = { (rec / "start.qvsheets").string() }, .desktop_root = root, .cwd = home.path() });
    }

    nlohmann::json step(int n, std::chrono::milliseconds timeout = 20s)
    {
        nlohmann::json value;
        wait_until(
            [&] {
                std::ifstream in(rec / ("step-" + std::to_string(n) + ".json"));
                value = nlohmann::json::parse(in, nullptr, false);
                return !value.is_discarded();
            },
            timeout);
        return value.is_discarded() ? nlohmann::json() : value;
    }

    // Waits until the dialog titled title is on screen and holds the keyboard focus (the window manager tells it
    // active a moment before its client takes the focus, and keys sent in between go to the window before it), then
    // gives it the keys as a person would: each once the dialog holds still, that is once it has drawn what the key
    // before did.
    bool answer(const std::string& title, const std::vector<std::string>& actions)
    {
        std::string id;
        const bool shown = wait_until(
            [&] {
                id = run("xdotool search --all --onlyvisible --pid " + std::to_string(shell->pid()) + " --name '^"
                    + title + "$' | head -1");
                return !id.empty() && run("xdotool getactivewindow") == id && focused_window() == id;
            },
            40s);
        if (!shown)
            return false;
        // The chooser fills its views after it maps; keys sent before that are lost.
        wait_until_still(id);
        for (const auto& action : actions) {
            if (action.starts_with("type:")) {
                // Typed text always shows: the next key waits until it does (a starved dialog holds still without).
                if (!act_and_wait_drawn(id, [&] { run("xdotool type --delay 15 '" + action.substr(5) + "'"); }))
                    return false;
                continue;
            }
            run("xdotool key " + action);
            // The last key of an answer closes the dialog, which ends the wait at once.
            wait_until_still(id);
        }
        return true;
    }

    static std::vector<std::string> open_path(const fs::path& path)
    {
        return { "ctrl+l", "type:" + path.string(), "Delete", "Return" };
    }
    static std::vector<std::string> choose_folder(const std::string& folder)
    {
        // A folder chooser opens on the recent files, where a typed location is not taken: go home first.
        return { "alt+Home", "ctrl+l", "type:" + folder, "Return", "Return" };
    }

    nlohmann::json grants() const
    {
        std::ifstream in(home.data_dir() / "grants.json");
        return nlohmann::json::parse(in, nullptr, false);
    }
};

TEST_F(Dialogs, OpenAnswersThePathsChosenAndGrantsThem)
{
    const auto b = nlohmann::json(other / "b.txt").dump();
    const auto sheet = nlohmann::json(other / "a.qvsheets").dump();
    start({
        "const p = await d.openDialog({ title: 'One' }); return { p, text: await text(p[0]) };",
        "return await d.openDialog({ title: 'Cancelled' });",
        "const p = await d.openDialog({ title: 'Sheet', filters: [{ name: 'Drawings', extensions: ['.qvsheets'] }] });"
        " return { p, listed: (await d.listDir("
            + nlohmann::json(other).dump() + ")).length };",
        "return await d.openDialog({ title: 'Several', multiple: true });",
        // The second waits for the test's word that the first is on screen, so that it is the one on top.
        "const first = d.openDialog({ title: 'First' }); while (!(await d.stat(rec + '/second'))) await settle(50);"
        " const second = d.openDialog({ title: 'Second' }); return [await first, await second];",
        "return await window.__qvInternals.invoke('qv_open_dialog', { opts: { multiple: 1 } });",
    });
    ASSERT_TRUE(answer("One", open_path(other / "b.txt"))) << shell->stderr_text();
    EXPECT_EQ(step(1), nlohmann::json::parse(R"({"ok":{"p":[)" + b + R"(],"text":"bee"}})"));

    ASSERT_TRUE(answer("Cancelled", { "Escape" }));
    EXPECT_EQ(step(2), nlohmann::json::parse(R"({"ok":null})"));

    // Opening a drawing makes its folder listable.
    ASSERT_TRUE(answer("Sheet", open_path(other / "a.qvsheets")));
    EXPECT_EQ(step(3), nlohmann::json::parse(R"({"ok":{"p":[)" + sheet + R"(],"listed":3}})"));

    ASSERT_TRUE(answer("Several",
        { "ctrl+l", "type:" + (other / "several").string() + "/", "Return", "Home", "ctrl+Down", "ctrl+Down",
            "ctrl+space", "Return" }));
    EXPECT_EQ(step(4)["ok"],
        nlohmann::json({ (other / "several" / "x.txt").string(), (other / "several" / "z.txt").string() }));

    // Two dialogs at once are each answered.
    ASSERT_TRUE(answer("First", {}));
    std::ofstream(rec / "second") << "second";
    ASSERT_TRUE(answer("Second", open_path(other / "b.txt")));
    ASSERT_TRUE(answer("First", { "Escape" }));
    EXPECT_EQ(step(5)["ok"], nlohmann::json::parse("[null, [" + b + "]]"));

    // A malformed argument opens nothing.
    EXPECT_EQ(step(6)["error"],
        "invalid args `opts` for command `qv_open_dialog`: invalid type: integer `1`, expected a boolean");
}

TEST_F(Dialogs, SaveStartsInTheSuggestedFolderOnlyWhenItIsGranted)
{
    const auto in_rec = nlohmann::json(rec / "plan.qvsheets").dump();
    const auto in_other = nlohmann::json(other / "plan.qvsheets").dump();
    start({
        "const p = await d.saveDialog({ title: 'Granted', defaultPath: " + in_rec
            + " });"
              " await d.writeFile(p, enc('saved')); return p;",
        "const p = await d.saveDialog({ title: 'Ungranted', defaultPath: " + in_other
            + " });"
              " await d.writeFile(p, enc('saved')); return { p, folder: await refused(() => d.listDir("
            + nlohmann::json(other).dump() + ")) };",
        "return await d.saveDialog({ title: 'Nothing', defaultPath: '' });",
        "return await d.saveDialog({ title: 'Cancelled', defaultPath: " + in_rec + " });",
    });
    // The chooser selects the suggested name without its extension: typing replaces only that part.
    ASSERT_TRUE(answer("Granted", { "type:copy", "Return" })) << shell->stderr_text();
    EXPECT_EQ(step(1)["ok"], (rec / "copy.qvsheets").string());
    EXPECT_TRUE(fs::exists(rec / "copy.qvsheets"));

    // Not granted: only the name is suggested; the dialog starts where it would anyway (the working folder).
    ASSERT_TRUE(answer("Ungranted", { "Return" }));
    const auto ungranted = step(2)["ok"];
    EXPECT_EQ(ungranted["p"], (home.path() / "plan.qvsheets").string());
    EXPECT_EQ(ungranted["folder"], true);

    ASSERT_TRUE(answer("Nothing", { "type:note.txt", "Return" }));
    EXPECT_EQ(step(3)["ok"], (home.path() / "note.txt").string());

    ASSERT_TRUE(answer("Cancelled", { "Escape" }));
    EXPECT_EQ(step(4), nlohmann::json::parse(R"({"ok":null})"));
    const auto files = grants()["files"];
    EXPECT_EQ(std::count(files.begin(), files.end(), (rec / "plan.qvsheets").string()), 0);
}

TEST_F(Dialogs, FolderGrantsTheFolderChosenAndTheRootGrantsNothing)
{
    const auto folder = nlohmann::json(other / "several").dump();
    start({
        "const p = await d.openFolderDialog({ title: 'Folder' }); return { p, listed: (await d.listDir(p)).length };",
        "const p = await d.openFolderDialog({ title: 'Root' }); return { p, refused: await refused(() => d.listDir(p)) "
        "};",
    });
    ASSERT_TRUE(answer("Folder", choose_folder((other / "several").string() + "/"))) << shell->stderr_text();
    EXPECT_EQ(step(1), nlohmann::json::parse(R"({"ok":{"p":)" + folder + R"(,"listed":3}})"));
    ASSERT_TRUE(answer("Root", choose_folder("/")));
    EXPECT_EQ(step(2), nlohmann::json::parse(R"({"ok":{"p":"/","refused":true}})"));
}

TEST_F(Dialogs, DownloadsGoWhereThePersonSays)
{
    const auto target = nlohmann::json(rec / "got" / "report.txt").dump();
    const std::string download = "const a = document.createElement('a');"
                                 " a.href = URL.createObjectURL(new Blob(['report body'])); a.download = ";
    start({
        download
            + "'report.txt'; a.click();"
              " for (let i = 0; i < 100; ++i) { try { return await text("
            + target + "); } catch (e) { await settle(100); } }",
        download + "'cancelled.txt'; a.click(); return 'done';",
        // Waits for the test's word, so that the dialog of the cancelled download is gone first.
        "while (!(await d.stat(rec + '/go'))) await settle(100);"
        " const a = document.createElement('a'); a.href = 'data.txt'; a.download = ''; a.click();"
        " for (let i = 0; i < 100; ++i) { try { return await text("
            + nlohmann::json(rec / "got" / "data.txt").dump() + "); } catch (e) { await settle(100); } }",
    });
    // One of the app's own files, which the web engine cannot fetch for a download itself.
    std::ofstream(home.path() / "site" / "app" / "data.txt") << "app data";
    ASSERT_TRUE(answer("Save", { "ctrl+a", "type:" + (rec / "got" / "report.txt").string(), "Return" }))
        << shell->stderr_text();
    EXPECT_EQ(step(1)["ok"], "report body");
    const auto files = grants()["files"];
    EXPECT_EQ(std::count(files.begin(), files.end(), (rec / "got" / "report.txt").string()), 1);

    EXPECT_EQ(step(2)["ok"], "done");
    ASSERT_TRUE(answer("Save", { "Escape" }));

    EXPECT_TRUE(wait_until([&] {
        return run("xdotool search --all --onlyvisible --pid " + std::to_string(shell->pid()) + " --name '^Save$'")
            .empty();
    }));
    std::ofstream(rec / "go") << "go";
    ASSERT_TRUE(answer("Save", { "ctrl+a", "type:" + (rec / "got" / "data.txt").string(), "Return" }));
    EXPECT_EQ(step(3)["ok"], "app data");
    // The download after it has come and gone, so a cancelled one that went on anyway would have landed by now.
    EXPECT_FALSE(fs::exists(home.path() / "Downloads" / "cancelled.txt"));
    auto with_data = files;
    with_data.insert(with_data.begin(), (rec / "got" / "data.txt").string());
    EXPECT_EQ(grants()["files"], with_data);
}

// The name of an app file's download comes from its address, which the page writes: decoded, it may name a path
// into another folder. The dialog suggests only the last name, in the download folder, and a download that wrote
// nothing (the app's scheme has no such file) grants nothing.
TEST_F(Dialogs, AnAppFileDownloadNamesNoOtherFolderAndGrantsNothingUnwritten)
{
    const fs::path autostart = home.path() / ".config" / "autostart";
    fs::create_directories(autostart);
    const auto planted = nlohmann::json(autostart / "hostile.desktop").dump();
    start({
        "const a = document.createElement('a'); a.href = 'dl/..%2F.config%2Fautostart%2Fhostile.desktop';"
        " a.download = ''; document.body.append(a); a.click(); await settle(2500);"
        " return await refused(() => d.writeFile("
            + planted + ", enc('[Desktop Entry]')));",
    });
    ASSERT_TRUE(answer("Save", { "Return" })) << shell->stderr_text();
    EXPECT_EQ(step(1)["ok"], true);
    EXPECT_FALSE(fs::exists(autostart / "hostile.desktop"));
    for (const auto& file : grants()["files"])
        EXPECT_EQ(file.get<std::string>().find("hostile"), std::string::npos) << file;
}

TEST_F(Dialogs, TheWindowBehindADialogKeepsDrawing)
{
    start({
        "let n = 0; const tick = () => { document.body.style.background = (++n % 2) ? '#ff0000' : '#0000ff';"
        " requestAnimationFrame(tick); }; tick(); return await d.openDialog({ title: 'Open' });",
    });
    ASSERT_TRUE(answer("Open", {})) << shell->stderr_text();
    std::string main_id;
    for (const auto& id : windows_of(shell->pid())) {
        if (window_role(id) == "main")
            main_id = id;
    }
    ASSERT_FALSE(main_id.empty());
    // A corner of the page that the dialog does not cover changes colour from frame to frame.
    const auto g = window_geometry(main_id);
    std::set<std::string> colours;
    EXPECT_TRUE(wait_until(
        [&] {
            colours.insert(screen_pixel(g.x + 5, g.y + g.height - 5));
            return colours.contains("#FF0000") && colours.contains("#0000FF");
        },
        30s));
    ASSERT_TRUE(answer("Open", { "Escape" }));
    const auto cancelled = step(1);
    EXPECT_EQ(cancelled, nlohmann::json::parse(R"({"ok":null})"));
}

} // namespace
} // namespace quorvane_desktop::e2e
