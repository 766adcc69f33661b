// The file commands as an attacker meets them: links, swaps during a write, odd files and hand-edited grants, each
// built in a temporary folder and driven through the commands the page reaches.

#include "files/commands.h"
#include "files/grants.h"
#include "files/module.h"
#include "main/dispatch.h"
#include "platform/threads/runtime.h"
#include "platform/web/app.h"
#include "platform/web/bridge/invocation.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::files {
namespace {

namespace fs = std::filesystem;

using testkit::entries_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

const std::string refused = "error not_allowed: the app can reach only files you opened or saved, or folders you chose";

// Keeps the one answer of a command as "json <text>", "bytes <bytes>" or "error <text>". Bytes are read from the
// descriptor the page would get, as many as the answer announces.
class Capture final : public platform::Responder::Channel {
public:
    void send_json(std::string json_text) override { m_answer.set_value("json " + json_text); }
    void send_error(std::string text) override { m_answer.set_value("error " + text); }
    void send_bytes(platform::OutgoingBytes bytes) override
    {
        const std::size_t size = bytes.size();
        const int fd = size > 0 ? bytes.release_fd() : -1;
        std::string text(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            const ssize_t count = ::pread(fd, text.data() + got, size - got, static_cast<off_t>(got));
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        if (fd >= 0)
            ::close(fd);
        text.resize(got);
        m_answer.set_value("bytes " + text);
    }

    std::future<std::string> answer() { return m_answer.get_future(); }

private:
    std::promise<std::string> m_answer;
};

// Serves the file commands as the page reaches them: through the dispatcher, with the grants as the app's state.
class Commands {
public:
    explicit Commands(Grants& grants)
        : m_grants(grants)
    {
        // The fixture owns the grants; the app only borrows them.
        m_app.manage(std::shared_ptr<Grants>(std::shared_ptr<Grants>(), &grants));
    }

    std::string read(const std::string& path)
    {
        platform::Invocation invocation;
        invocation.command = "qv_read_file";
        invocation.body = nlohmann::json { { "path", path } };
        return run(std::move(invocation));
    }

    std::string write(const std::string& path, std::string_view content)
    {
        platform::Invocation invocation;
        invocation.command = "qv_write_file";
        invocation.headers.add("x-qv-path", percent_encoded(path));
        invocation.body
            = std::make_shared<platform::IncomingBytes>(std::vector<std::uint8_t>(content.begin(), content.end()));
        return run(std::move(invocation));
    }

    std::string stat(const std::string& path) { return shown(qv_stat(m_grants, path)); }
    std::string list(const std::string& path) { return shown(qv_list_dir(m_grants, path)); }

    std::string call(std::string_view command, const std::string& path)
    {
        if (command == "read")
            return read(path);
        if (command == "stat")
            return stat(path);
        if (command == "list")
            return list(path);
        return write(path, "written");
    }

private:
    std::string run(platform::Invocation invocation)
    {
        auto channel = std::make_shared<Capture>();
        auto answer = channel->answer();
        invocation.origin = "quorvane://localhost/index.html";
        invocation.view_uri = invocation.origin;
        invocation.responder = platform::Responder(channel);
        const Spawners spawners {
            [this](std::function<void()> task) { m_runtime.spawn(std::move(task)); },
            [this](std::function<void()> job) { m_runtime.spawn_blocking(std::move(job)); },
        };
        if (!dispatch_command(files::commands(), m_app, std::move(invocation), spawners))
            return "unknown command";
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return "no answer";
        return answer.get();
    }

    static std::string shown(const Result<std::string>& result)
    {
        return result ? "json " + *result : "error " + result.error();
    }

    static std::string percent_encoded(std::string_view path)
    {
        std::string encoded;
        for (const unsigned char c : path) {
            if (c > 32 && c < 127 && c != '%') {
                encoded += static_cast<char>(c);
            } else {
                constexpr char digits[] = "0123456789ABCDEF";
                encoded += '%';
                encoded += digits[c >> 4];
                encoded += digits[c & 15];
            }
        }
        return encoded;
    }

    Grants& m_grants;
    platform::App m_app { platform::AppOptions {} };
    platform::Runtime m_runtime { 2, 8 };
};

// A granted folder "docs" beside an ungranted "outside", with links that stay inside and links that lead out, and a
// file granted as itself that is a link the person chose.
class FilesSecurity : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(docs / "sub");
        fs::create_directories(outside);
        write_file(docs / "a.txt", "inside");
        write_file(docs / "sub/b.txt", "b");
        write_file(outside / "secret.txt", "secret");
        fs::create_symlink("sub/b.txt", docs / "to-b");
        fs::create_symlink("sub", docs / "to-sub");
        fs::create_symlink("../outside", docs / "up");
        fs::create_symlink("/", docs / "root");
        fs::create_symlink(outside / "secret.txt", docs / "absolute-out");
        fs::create_symlink(outside, docs / "absolute-folder-out");
        fs::create_symlink(outside / "secret.txt", m_temp.path() / "launch-link");
        write_file(m_temp.path() / "exact.txt", "exact");
        grant_folder(grants, docs.string());
        grant_opened_file(grants, (m_temp.path() / "launch-link").string());
        grant_file(grants, (m_temp.path() / "exact.txt").string());
    }

    std::string in_docs(std::string_view rest) const { return docs.string() + "/" + std::string(rest); }
    std::string in_temp(std::string_view rest) const { return m_temp / rest; }

    TempDir m_temp;
    fs::path docs = m_temp.path() / "docs";
    fs::path outside = m_temp.path() / "outside";
    Grants grants { std::nullopt, {} };
    Commands commands { grants };
};

struct Case {
    std::string command; // "read", "stat", "list" or "write"
    std::string path; // below the temporary folder
    std::string answer;
};

TEST_F(FilesSecurity, LinksServeOnlyWhatIsGranted)
{
    const std::vector<Case> cases = {
        // Links that stay inside the granted folder keep working.
        { "read", "docs/to-b", "bytes b" },
        { "read", "docs/to-sub/b.txt", "bytes b" },
        { "stat", "docs/to-b", "json {\"size\":1,\"mtime\":" },
        { "list", "docs/to-sub", R"(json [{"name":"b.txt","dir":false}])" },
        { "write", "docs/to-sub/new.txt", "json null" },
        // A file granted as itself may be a link the person chose.
        { "read", "launch-link", "bytes secret" },
        // Links out of the granted folder, relative or absolute, to a file or a folder.
        { "read", "docs/up/secret.txt", refused },
        { "read", "docs/root" + (m_temp / "outside/secret.txt"), refused },
        { "read", "docs/absolute-out", refused },
        { "stat", "docs/absolute-out", "json null" },
        { "stat", "docs/up/secret.txt", "json null" },
        { "list", "docs/up", refused },
        { "list", "docs/root", refused },
        { "write", "docs/up/planted.txt", refused },
        { "write", "docs/absolute-folder-out/planted.txt", refused },
        { "write", "docs", "error Is a directory (os error 21)" },
        { "write", "docs/.", "error Is a directory (os error 21)" },
        // A trailing separator passes the grant test, and the system sees it.
        { "read", "exact.txt/", "error Not a directory (os error 20)" },
        { "stat", "exact.txt/", "json null" },
        { "read", "exact.txt", "bytes exact" },
    };
    for (const auto& [command, path, answer] : cases) {
        SCOPED_TRACE(command + " " + path);
        const std::string got = commands.call(command, in_temp(path));
        EXPECT_EQ(got.substr(0, answer.size()), answer);
    }
    EXPECT_EQ(entries_of(outside), std::set<std::string> { "secret.txt" });
    EXPECT_EQ(entries_of(m_temp.path()), (std::set<std::string> { "docs", "exact.txt", "launch-link", "outside" }));
    EXPECT_EQ(read_file(docs / "sub/new.txt"), "written");
}

// A person's folder may hold links written as absolute paths; those that end inside the folder serve, whatever way
// they take, and every other still leads out.
TEST_F(FilesSecurity, AbsoluteLinksServeWhenTheyEndInsideTheFolder)
{
    fs::create_directories(m_temp.path() / "docs-twin");
    write_file(m_temp.path() / "docs-twin/secret.txt", "twin");
    fs::create_symlink(docs / "a.txt", docs / "absolute-a");
    fs::create_symlink(docs / "sub", docs / "absolute-sub");
    fs::create_symlink(docs / "absolute-a", docs / "sub/chain");
    fs::create_symlink(m_temp.path() / "docs-twin/secret.txt", docs / "absolute-twin");
    fs::create_symlink(outside / "secret.txt", docs / "sub/absolute-out");
    const std::vector<Case> cases = {
        { "read", "docs/absolute-a", "bytes inside" },
        { "read", "docs/absolute-sub/b.txt", "bytes b" },
        { "read", "docs/sub/chain", "bytes inside" },
        { "read", "docs/root" + in_docs("a.txt"), "bytes inside" },
        { "stat", "docs/absolute-a", "json {\"size\":6,\"mtime\":" },
        { "list", "docs/absolute-sub", "json [" },
        { "write", "docs/absolute-sub/new.txt", "json null" },
        // A folder whose name begins like the granted one is not beneath it.
        { "read", "docs/absolute-twin", refused },
        { "read", "docs/sub/absolute-out", refused },
        { "read", "docs/absolute-sub/absolute-out", refused },
        { "stat", "docs/absolute-twin", "json null" },
        // Replacing what a link leads to goes through the folder, never through the link.
        { "write", "docs/absolute-a", "json null" },
    };
    for (const auto& [command, path, answer] : cases) {
        SCOPED_TRACE(command + " " + path);
        const std::string got = commands.call(command, in_temp(path));
        EXPECT_EQ(got.substr(0, answer.size()), answer);
    }
    EXPECT_EQ(read_file(docs / "sub/new.txt"), "written");
    EXPECT_EQ(read_file(docs / "a.txt"), "inside");
    EXPECT_EQ(read_file(docs / "absolute-a"), "written");
    EXPECT_EQ(read_file(m_temp.path() / "docs-twin/secret.txt"), "twin");
    EXPECT_EQ(entries_of(outside), std::set<std::string> { "secret.txt" });
}

TEST_F(FilesSecurity, PipesSocketsAndDevicesAreRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo((docs / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = in_docs("socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", m_temp.path() / "zero");
    grant_file(grants, in_temp("zero"));
    grant_file(grants, "/dev/null");

    const std::string odd = "error No such device or address (os error 6)";
    const std::vector<Case> cases = {
        { "read", "docs/fifo", odd },
        { "read", "docs/socket", odd },
        { "read", "zero", odd },
        { "stat", "docs/fifo", "json null" },
        { "stat", "zero", "json null" },
        { "list", "docs/fifo", "error Not a directory (os error 20)" },
        // A link to a device from inside the folder leads out of it.
        { "read", "docs/root/dev/zero", refused },
    };
    for (const auto& [command, path, answer] : cases) {
        SCOPED_TRACE(command + " " + path);
        EXPECT_EQ(commands.call(command, in_temp(path)), answer);
    }
    EXPECT_EQ(commands.read("/dev/null"), odd);
    // More pipes than the blocking pool has threads: none of them holds one.
    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < 20; ++i)
        reads.push_back(std::async(std::launch::async, [&] { return commands.read(in_docs("fifo")); }));
    for (auto& read : reads)
        EXPECT_EQ(read.get(), odd);
    EXPECT_EQ(commands.read(in_docs("a.txt")), "bytes inside");
    ::close(sock);
}

TEST_F(FilesSecurity, HandEditedGrantsFileCoversOnlyWhatItsKeysCover)
{
    // Each stored folder entry alone, with a path it must not open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "", in_temp("outside/secret.txt") },
        { "/", "/" + in_temp("outside/secret.txt") },
        { in_temp("outside/"), in_temp("outside//secret.txt") },
        { in_temp("outside/"), in_temp("outside/secret.txt") },
    };
    for (const auto& [entry, path] : cases) {
        SCOPED_TRACE(entry + " " + path);
        const TempDir data;
        write_file(data.path() / "grants.json", R"({"files":[],"dirs":[)" + nlohmann::json(entry).dump() + "]}");
        auto stored = build_grants_state(data.path());
        Commands hostile(*stored);
        EXPECT_EQ(hostile.read(path), refused);
        EXPECT_EQ(hostile.list(path.substr(0, path.rfind('/') + 1)), refused);
        EXPECT_EQ(hostile.write(path, "planted"), refused);
    }
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");

    // A backslash does not end a name: "docs\" is a sibling of the granted folder.
    EXPECT_EQ(commands.write(in_temp("docs\\"), "planted"), refused);
    EXPECT_EQ(commands.write(in_temp("docs\\/x.txt"), "planted"), refused);
    EXPECT_EQ(commands.read(in_docs("a.txt\\")), "error not_found: No such file or directory (os error 2)");
    EXPECT_EQ(entries_of(m_temp.path()), (std::set<std::string> { "docs", "exact.txt", "launch-link", "outside" }));
}

TEST_F(FilesSecurity, APipeOrALinkInPlaceOfTheGrantsFileNeitherHangsNorRedirects)
{
    const TempDir data;
    const fs::path stored = data.path() / "grants.json";
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    auto built = std::async(std::launch::async, [&] { return build_grants_state(data.path()); });
    ASSERT_EQ(built.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto from_pipe = built.get();
    EXPECT_EQ(from_pipe->list(), GrantList {});
    grant_file(*from_pipe, in_temp("exact.txt"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));

    fs::remove(stored);
    fs::create_symlink(outside / "secret.txt", stored);
    auto from_link = build_grants_state(data.path());
    EXPECT_EQ(from_link->list(), GrantList {});
    grant_file(*from_link, in_temp("exact.txt"));
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(read_file(stored), R"({"files":[")" + in_temp("exact.txt") + R"("],"dirs":[]})");
    EXPECT_EQ(entries_of(data.path()), std::set<std::string> { "grants.json" });
}

TEST_F(FilesSecurity, EveryNameTheFileSystemAllowsCanBeSaved)
{
    std::string euros;
    for (int i = 0; i < 85; ++i)
        euros += "\xE2\x82\xAC";
    for (const std::string& name : { std::string(240, 'n'), std::string(255, 'm'), euros }) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(commands.write(in_docs(name), "long"), "json null");
        EXPECT_EQ(read_file(docs / name), "long");
    }
    EXPECT_EQ(commands.write(in_docs(std::string(256, 'x')), "long"), "error File name too long (os error 36)");
    EXPECT_EQ(entries_of(docs).size(), 11U);
}

TEST_F(FilesSecurity, ReadAnswersEverythingUpToTheEndOfTheFile)
{
    grant_file(grants, "/proc/self/status");
    EXPECT_TRUE(commands.read("/proc/self/status").starts_with("bytes Name:"));

    for (const std::size_t size : { std::size_t { 5 }, std::size_t { 200'000 } }) {
        SCOPED_TRACE(size);
        const std::string first(size, 'f');
        const std::string more(100'000, 'm');
        write_file(docs / "growing", first);
        auto opened = open_for_read(in_docs("growing"));
        ASSERT_TRUE(opened);
        std::ofstream(docs / "growing", std::ios::binary | std::ios::app) << more;
        auto answer = read_file_answer(std::move(*opened));
        ASSERT_TRUE(answer);
        Capture capture;
        auto got = capture.answer();
        capture.send_bytes(std::move(*answer));
        EXPECT_EQ(got.get(), "bytes " + first + more);
    }
}

// The link replaces its target between the grant check and the use, from another thread, many times over.
TEST_F(FilesSecurity, SwappingAFileForALinkNeverReadsOutside)
{
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const fs::path file = docs / "a.txt";
        const fs::path aside = docs / "a.txt.aside";
        while (!stop) {
            ::rename(file.c_str(), aside.c_str());
            ::symlink((outside / "secret.txt").c_str(), file.c_str());
            ::unlink(file.c_str());
            ::rename(aside.c_str(), file.c_str());
        }
    });
    std::set<std::string> answers;
    for (int i = 0; i < 300; ++i)
        answers.insert(commands.read(in_docs("a.txt")));
    stop = true;
    swapper.join();
    for (const auto& answer : answers)
        EXPECT_TRUE(answer == "bytes inside" || answer == refused || answer.starts_with("error not_found")) << answer;
}

TEST_F(FilesSecurity, AFileGrantedAsItselfAndSwappedForALinkIsRefused)
{
    // The person granted a regular file; a link put in its place afterwards leads to what was never granted.
    const fs::path exact = m_temp.path() / "exact.txt";
    fs::remove(exact);
    fs::create_symlink(outside / "secret.txt", exact);
    EXPECT_EQ(commands.read(exact), refused);
    EXPECT_EQ(commands.stat(exact), "json null");
    // A save replaces the link itself and leaves its target alone; the new file is then read as granted.
    EXPECT_EQ(commands.write(exact, "saved"), "json null");
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(commands.read(exact), "bytes saved");
    // A link the person chose stays followed.
    EXPECT_EQ(commands.read(in_temp("launch-link")), "bytes secret");
}

TEST_F(FilesSecurity, SwappingTheFolderForALinkDuringWritesNeverWritesOutside)
{
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const fs::path folder = docs / "sub";
        const fs::path aside = docs / "sub.aside";
        while (!stop) {
            ::rename(folder.c_str(), aside.c_str());
            ::symlink("../outside", folder.c_str());
            ::unlink(folder.c_str());
            ::rename(aside.c_str(), folder.c_str());
        }
    });
    const std::string big(256 * 1024, 'w');
    for (int i = 0; i < 200; ++i) {
        const std::string answer = commands.write(in_docs("sub/w.txt"), big);
        EXPECT_TRUE(answer == "json null" || answer == refused || answer.starts_with("error not_found")) << answer;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(commands.write(in_docs("sub/w.txt"), big), "json null");
    EXPECT_EQ(entries_of(outside), std::set<std::string> { "secret.txt" });
    // No temporary file stays behind, wherever the folder was at the time.
    EXPECT_EQ(entries_of(docs / "sub"), (std::set<std::string> { "b.txt", "w.txt" }));
}

} // namespace
} // namespace quorvane_desktop::files
