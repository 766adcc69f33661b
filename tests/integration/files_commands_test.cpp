/*
 * Exercises the page's file commands against a temporary site: a docs folder holding a .qvsheets
 * file, a text file and nested folders, and a file outside docs. Each test starts the shell with
 * the .qvsheets path as its argument, and that grants its folder. call runs one command in the
 * page and returns the outcome as JSON text, so results compare as strings. The tests cover
 * refusals outside the grant, the shapes of listings and stats, the member order the page sees,
 * and writes that leave no temporary file behind when they fail.
 */
#include "integration/support/shell_fixture.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;

// The page reaches the person's files only through the grants; here the grant comes from the command line.
class FileCommands : public testkit::ShellFixture {
protected:
    // The granted folder; site itself and outside.txt lie outside every grant.
    fs::path docs;

    void SetUp() override
    {
        ShellFixture::SetUp();
        docs = site / "docs";
        fs::create_directories(docs / "sub" / "inner");
        std::ofstream(docs / "plan.qvsheets") << "sheet";
        std::ofstream(docs / "notes.txt") << "hello";
        write("app/index.html", "<!doctype html><title>files</title>");
        std::ofstream(site / "outside.txt") << "secret";
    }

    std::string call(const std::string& expression)
    {
        // Answers as {ok: value} or {error: message, code: code}.
        auto result = js("try { const v = await " + expression
            + "; return { ok: v instanceof Uint8Array ? Array.from(v) : (v === undefined ? null : v) }; }"
              " catch (e) { return { error: String(e.message), code: e.code === undefined ? null : e.code }; }");
        // nlohmann's default object keeps its keys sorted, which is why expected answers list
        // "code" before "error" and "dir" before "name".
        return result.dump();
    }

    // JSON-encodes the path, so that it can be dropped into the script as a quoted string literal.
    std::string path(const fs::path& p) { return nlohmann::json(p.string()).dump(); }
};

TEST_F(FileCommands, OnlyGrantedPathsAreReachable)
{
    start({ (docs / "plan.qvsheets").string() });
    const std::string refused
        = R"({"code":"not_allowed","error":"not_allowed: the app can reach only files you opened or saved, or folders you chose"})";
    const auto outside = path(site / "outside.txt");
    EXPECT_EQ(call("quorvaneDesktop.readFile(" + outside + ")"), refused);
    EXPECT_EQ(call("quorvaneDesktop.stat(" + outside + ")"), refused);
    EXPECT_EQ(call("quorvaneDesktop.listDir(" + path(site) + ")"), refused);
    EXPECT_EQ(call("quorvaneDesktop.writeFile(" + outside + ", new Uint8Array([1]))"), refused);
    // A path that starts inside docs but climbs out with .. is refused like the plain outside
    // path.
    EXPECT_EQ(call("quorvaneDesktop.readFile(" + path(docs / ".." / "outside.txt") + ")"), refused);

    // The .qvsheets file brought its folder.
    EXPECT_EQ(call("quorvaneDesktop.readFile(" + path(docs / "notes.txt") + ")"), R"({"ok":[104,101,108,108,111]})");
    EXPECT_EQ(call("quorvaneDesktop.listDir(" + path(docs) + ")"),
        R"({"ok":[{"dir":true,"name":"sub"},{"dir":false,"name":"notes.txt"},{"dir":false,"name":"plan.qvsheets"}]})");
    auto stat = nlohmann::json::parse(call("quorvaneDesktop.stat(" + path(docs / "notes.txt") + ")"));
    EXPECT_EQ(stat["ok"]["size"], 5);
    EXPECT_TRUE(stat["ok"]["mtime"].is_number());
    // A folder gives null for stat, not its size or mtime.
    EXPECT_EQ(call("quorvaneDesktop.stat(" + path(docs / "sub") + ")"), R"({"ok":null})");
    EXPECT_EQ(call("quorvaneDesktop.readFile(" + path(docs / "missing.txt") + ")"),
        R"j({"code":"not_found","error":"not_found: No such file or directory (os error 2)"})j");
}

TEST_F(FileCommands, AnswersReachThePageInTheirOwnMemberOrder)
{
    start({ (docs / "plan.qvsheets").string() });
    // The page's own serialization of what it received shows the order in which the members arrived.
    const auto stat = js("return JSON.stringify(await quorvaneDesktop.stat(" + path(docs / "notes.txt") + "));");
    // Only the prefix is compared, because mtime differs from run to run.
    EXPECT_TRUE(stat.get<std::string>().starts_with(R"({"size":5,"mtime":)")) << stat;
    EXPECT_EQ(js("return JSON.stringify(await quorvaneDesktop.listDir(" + path(docs / "sub") + "));"),
        R"([{"name":"inner","dir":true}])");
}

TEST_F(FileCommands, WritesAreAtomicAndLeaveNothingBehindOnFailure)
{
    start({ (docs / "plan.qvsheets").string() });
    EXPECT_EQ(call("quorvaneDesktop.writeFile(" + path(docs / "new.txt") + ", new TextEncoder().encode('written'))"),
        R"({"ok":null})");
    std::ifstream written(docs / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written");

    // A folder in the way makes the final rename fail.
    auto failed
        = nlohmann::json::parse(call("quorvaneDesktop.writeFile(" + path(docs / "sub") + ", new Uint8Array(3))"));
    EXPECT_TRUE(failed.contains("error")) << failed.dump();
    // The failed write must leave no temporary file, whose name would contain ".qv-", in docs.
    for (const auto& entry : fs::directory_iterator(docs))
        EXPECT_EQ(entry.path().filename().string().find(".qv-"), std::string::npos) << entry.path();
    // The folder in the way keeps its contents.
    EXPECT_TRUE(fs::is_directory(docs / "sub" / "inner"));

    // A string is not bytes, so the call is refused with no code, and the answer's code is null.
    EXPECT_EQ(call("quorvaneDesktop.writeFile(" + path(docs / "x.txt") + ", 'text')"),
        R"j({"code":null,"error":"writeFile needs bytes (Uint8Array)"})j");
}

} // namespace
} // namespace quorvane_desktop
