/*
 * Tests the update feature from its rules to its running check. They cover when a configured feed
 * counts, how the stored automatic-update choice is parsed, how it overrides the feed's default,
 * and how it is written back. They also cover the busy flag that lets only one check run at a
 * time, and which feed addresses are valid. The automatic check is driven by a manual clock
 * against a loopback port that accepts connections but never answers, so the delay before it reads
 * the feed can be timed without waiting. The last test covers the dialog texts.
 */
#include "platform/net/http_server.h"
#include "platform/threads/stop.h"
#include "platform/updater/install.h"
#include "platform/web/app.h"
#include "support/manual_clock.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "updates/check.h"
#include "updates/feed_address.h"
#include "updates/updates.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace quorvane_desktop::updates {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

TEST(UpdateFeedRule, KeepsOnlyAnEncryptedAddressWithAKey)
{
    struct Case {
        const char* name;
        std::optional<UpdateConfig> config;
        // Whether feed_from is expected to return a value for this case.
        bool feed;
    };
    const std::vector<Case> cases = {
        { "no_section", std::nullopt, false },
        { "defaults", UpdateConfig {}, false },
        { "valid", UpdateConfig { "https://u.example/feed", "RWQkey", false }, true },
        { "eight_characters", UpdateConfig { "https://", "k", false }, true },
        { "not_a_url_still_counts", UpdateConfig { "https://exa mple", "k", false }, true },
        { "unencrypted", UpdateConfig { "http://u.example/feed", "k", true }, false },
        { "capital_scheme", UpdateConfig { "HTTPS://u.example/feed", "k", true }, false },
        { "one_slash", UpdateConfig { "https:/u.example/feed", "k", true }, false },
        { "leading_blank", UpdateConfig { " https://u.example/feed", "k", true }, false },
        { "key_empty", UpdateConfig { "https://u.example/feed", "", true }, false },
        { "key_blanks_and_line_breaks", UpdateConfig { "https://u.example/feed", " \t\r\n\v\f ", true }, false },
        // No-break space, ideographic space, line separator: white space as Unicode defines it.
        { "key_unicode_blanks", UpdateConfig { "https://u.example/feed", "\u00A0\u3000\u2028\u2003\u0085", true },
            false },
        // A zero-width space is no white space.
        { "key_zero_width_space", UpdateConfig { "https://u.example/feed", "\u200B", true }, true },
        { "key_padded", UpdateConfig { "https://u.example/feed", "\n k \n", true }, true },
    };
    for (const auto& c : cases) {
        const auto feed = feed_from(c.config);
        EXPECT_EQ(feed.has_value(), c.feed) << c.name;
        if (feed) {
            // A kept feed must equal its input field for field, so the padded key "\n k \n" comes
            // back untrimmed.
            EXPECT_EQ(*feed, *c.config) << c.name << ": kept as written";
        }
    }
}

// parse_prefs accepts the same record as an object with an optional "auto" or as a one-element
// array. White space around it is allowed and unknown keys are ignored at any depth. A null or
// missing "auto" reads as no choice. Duplicate keys, extra array items, non-boolean values, bare
// values, trailing text, a leading byte-order mark and empty text are errors.
TEST(UpdatePrefs, ReadsTheStoredChoice)
{
    struct Case {
        const char* text;
        // The choice read; "invalid" for a file that stores none because it is no Prefs.
        std::optional<bool> choice;
        // Defaults to true, so most cases only need to name the choice.
        bool valid = true;
    };
    const std::vector<Case> cases = {
        { R"({"auto":true})", true },
        { R"({"auto":false})", false },
        { " \n{\"auto\":false}\r\n\t", false },
        { R"({"auto":null})", std::nullopt },
        { R"({})", std::nullopt },
        { R"([])", std::nullopt },
        { R"([true])", true },
        { R"([null])", std::nullopt },
        { R"({"x":1,"auto":true})", true },
        { R"({"auto":true,"x":{"auto":1}})", true },
        { R"({"auto":true,"auto":true})", std::nullopt, false },
        { R"([true,false])", std::nullopt, false },
        { R"({"auto":"yes"})", std::nullopt, false },
        { R"({"auto":1})", std::nullopt, false },
        { R"(true)", std::nullopt, false },
        { R"({"auto":true}x)", std::nullopt, false },
        { "\xEF\xBB\xBF{\"auto\":true}", std::nullopt, false },
        { "", std::nullopt, false },
    };
    for (const auto& c : cases) {
        const auto read = parse_prefs(c.text);
        EXPECT_EQ(read.has_value(), c.valid) << c.text;
        if (read) {
            EXPECT_EQ(*read, c.choice) << c.text;
        }
    }
    // The error message is checked word for word, so its wording is part of the tested behaviour.
    EXPECT_EQ(parse_prefs("5").error(), "invalid type: integer `5`, expected struct Prefs");
}

// Each test gets its own temporary folder, and the choice is stored as updates.json inside
// data_dir.
class UpdateChoice : public ::testing::Test {
protected:
    TempDir dir { "qv-updates" };
    fs::path data_dir = dir.path() / "data" / "com.quorvane.velbrook";
    fs::path prefs = data_dir / "updates.json";
    // The third field is the feed's default for automatic updates. Here it is on, so a stored
    // false is visible.
    UpdateConfig feed { "https://u.example/feed", "RWQkey", true };
};

// A stored true or false beats the feed's default. A null or unreadable file falls back to that
// default. Without a valid feed, both "available" and "auto" are false whatever is stored.
TEST_F(UpdateChoice, StoredChoiceOverridesTheFeedDefault)
{
    struct Case {
        const char* name;
        std::optional<UpdateConfig> config;
        std::optional<std::string> file;
        std::string status;
    };
    const UpdateConfig off_by_default { feed.endpoint, feed.pubkey, false };
    const std::vector<Case> cases = {
        { "feed_default_on", feed, std::nullopt, R"({"available":true,"auto":true})" },
        { "feed_default_off", off_by_default, std::nullopt, R"({"available":true,"auto":false})" },
        { "stored_off", feed, R"({"auto":false})", R"({"available":true,"auto":false})" },
        { "stored_on", off_by_default, R"([true])", R"({"available":true,"auto":true})" },
        { "stored_null_uses_default", feed, R"({"auto":null})", R"({"available":true,"auto":true})" },
        { "invalid_file_uses_default", feed, R"({"auto":true,"auto":false})", R"({"available":true,"auto":true})" },
        { "no_feed_is_never_on", UpdateConfig { "http://u.example", "k", true }, R"({"auto":true})",
            R"({"available":false,"auto":false})" },
    };
    for (const auto& c : cases) {
        // Clears the previous case's file so cases cannot leak into each other. Cases without a
        // file therefore run with no folder at all.
        fs::remove_all(data_dir);
        if (c.file) {
            fs::create_directories(data_dir);
            write_file(prefs, *c.file);
        }
        const auto updates = build_updates_state(c.config, data_dir);
        EXPECT_EQ(update_status_json(*updates), c.status) << c.name;
        // Checking the suffix "true}" works only because "auto" is the last field of the status
        // JSON.
        EXPECT_EQ(auto_update_enabled(*updates), c.status.ends_with("true}")) << c.name;
    }
}

// store_auto_choice writes an object holding only "auto" and changes the in-memory status at once.
// A state built afresh from the same folder reads the choice back.
TEST_F(UpdateChoice, SettingWritesExactlyTheChoiceAndTheNextStartReadsIt)
{
    auto updates = build_updates_state(feed, data_dir);
    store_auto_choice(*updates, false);
    EXPECT_EQ(read_file(prefs), R"({"auto":false})");
    EXPECT_EQ(update_status_json(*updates), R"({"available":true,"auto":false})");
    EXPECT_EQ(update_status_json(*build_updates_state(feed, data_dir)), R"({"available":true,"auto":false})");

    // After three quick writes in a row, only the last choice remains in the file.
    store_auto_choice(*updates, true);
    store_auto_choice(*updates, false);
    store_auto_choice(*updates, true);
    EXPECT_EQ(read_file(prefs), R"({"auto":true})");
    // The file is replaced whole: no temporary file is left beside it.
    EXPECT_EQ(testkit::entries_of(data_dir), std::set<std::string> { "updates.json" });

    // Without a feed the choice is still stored, and the answer says the check is off.
    auto no_feed = build_updates_state(std::nullopt, data_dir);
    store_auto_choice(*no_feed, true);
    EXPECT_EQ(read_file(prefs), R"({"auto":true})");
    EXPECT_EQ(update_status_json(*no_feed), R"({"available":false,"auto":false})");
}

// With no data folder, prefs_path is empty and nothing is written to disk. The choice changes only
// the in-memory state.
TEST_F(UpdateChoice, WithoutADataFolderTheChoiceLivesInMemoryOnly)
{
    auto updates = build_updates_state(feed, std::nullopt);
    EXPECT_FALSE(updates->prefs_path());
    store_auto_choice(*updates, false);
    EXPECT_EQ(update_status_json(*updates), R"({"available":true,"auto":false})");
    EXPECT_FALSE(fs::exists(dir.path() / "data"));

    // A folder that cannot be made: the choice in memory stands all the same.
    write_file(dir.path() / "file", "");
    // The path runs through a regular file, so its folder cannot be created. Storing the choice
    // still succeeds in memory and raises no error here.
    auto blocked = build_updates_state(feed, dir.path() / "file" / "sub");
    store_auto_choice(*blocked, false);
    EXPECT_EQ(update_status_json(*blocked), R"({"available":true,"auto":false})");
}

// begin_check works as a busy flag: a second call fails until finish_update_check clears it. It is
// cleared even when the check failed, and the failure's message comes back as the outcome's error.
TEST(UpdateBusy, OnlyOneCheckAtATime)
{
    Updates updates(UpdateConfig { "https://u", "k", false }, std::nullopt, std::nullopt);
    EXPECT_TRUE(updates.begin_check());
    EXPECT_FALSE(updates.begin_check());
    auto outcome = finish_update_check(updates, failure("network: down"));
    EXPECT_EQ(outcome.error(), "network: down");
    EXPECT_TRUE(updates.begin_check());
}

// Extra slashes, backslashes, an empty port and a non-ASCII host are all accepted. An empty host,
// a port above 65535 or with non-digits, forbidden host characters, an encoded space, a malformed
// IPv6 literal and an out-of-range IPv4 part such as 256 or 0x100 are rejected.
TEST(UpdateFeedAddress, ParsesAsTheUrlStandardDoes)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        { "https://u.example/feed.json", true },
        { "https://u.example:8443/feed?x=1#f", true },
        { "https://user:pw@u.example/", true },
        { "https://127.0.0.1:1/", true },
        { "https://[::1]:443/", true },
        { "https:///u.example/feed", true },
        { "https://u.example:/", true },
        { "https://bücher.example/", true },
        { "https://u.example\\feed", true },
        { "https://", false },
        { "https:///", false },
        { "https://:443/", false },
        { "https://user@/", false },
        { "https://u.example:65536/", false },
        { "https://u.example:99999999999999999999/", false },
        { "https://u.example:8a/", false },
        { "https://exa mple/", false },
        { "https://exa<mple/", false },
        { "https://exa%20mple/", false },
        { "https://[::1/", false },
        { "https://[zz::1]/", false },
        { "https://1.2.3.256/", false },
        { "https://1.2.3.4.5/", false },
        { "https://0x100.0.0.1/", false },
    };
    for (const auto& [address, valid] : cases)
        EXPECT_EQ(is_valid_feed_address(address), valid) << address;
}

// A port on the loopback address that takes connections and never answers: the first connection is the sign that
// the feed is being read.
class SilentFeed {
public:
    // Listening on port 0 lets the system pick a free port with a backlog of 8. getsockname then
    // reads back which port was chosen.
    SilentFeed()
    {
        auto listener = platform::listen_on_loopback(0, 8);
        EXPECT_TRUE(listener) << listener.error();
        if (listener)
            m_fd = std::move(*listener);
        sockaddr_in address {};
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        // sin_port is in network byte order, so ntohs converts it.
        m_port = ntohs(address.sin_port);
    }
    // The address is https, but the socket never speaks TLS, so a client that connects then waits.
    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/feed.json"; }
    // Whether somebody connected within the time.
    bool connected(std::chrono::milliseconds within) const
    {
        // A listening socket turns readable once a connection is pending. No connection is ever
        // accepted, so after the first one it stays readable.
        pollfd ready { m_fd.get(), POLLIN, 0 };
        // poll returns 1 when the single descriptor is ready and 0 on timeout. A zero duration
        // polls without waiting.
        return ::poll(&ready, 1, int(within.count())) == 1;
    }

private:
    platform::UniqueFd m_fd;
    int m_port = 0;
};

// The automatic check waits out its 30 seconds on the clock of Updates, on a thread of the blocking pool whose stop
// token ends the wait (and, once it checks, the transfer) when the application goes.
class AutomaticCheck : public ::testing::Test {
protected:
    testkit::NoProxyEnvironment direct;
    testkit::ManualClock clock;
    SilentFeed feed;
    // Members are destroyed in reverse order, so the jthread goes first. Its destructor requests
    // stop and joins before app, feed and clock are destroyed.
    platform::App app { platform::AppOptions {} };
    std::jthread check;

    void SetUp() override
    {
        // Handing Updates the manual clock means its 30-second wait ends only when the test
        // advances time. The third config field turns the automatic check on.
        app.manage(std::make_shared<Updates>(
            UpdateConfig { feed.endpoint(), "RWQkey", true }, std::nullopt, std::nullopt, clock));
        app.manage(std::make_shared<platform::updater::RunningTree>());
        // The thread's stop token is passed into the check so that requesting stop ends it.
        check = std::jthread([this](std::stop_token stop) {
            const platform::ScopedStopToken scoped(stop);
            auto_update_check(app);
        });
    }
};

TEST_F(AutomaticCheck, ReadsTheFeedThirtySecondsAfterStartAndNotBefore)
{
    // advance_when_asleep waits until the check sleeps on the clock, then moves time forward. Here
    // it leaves time one millisecond short of the deadline.
    ASSERT_TRUE(clock.advance_when_asleep(std::chrono::seconds(30) - std::chrono::milliseconds(1)));
    // Still asleep, towards a time to come, and nothing asked.
    EXPECT_TRUE(clock.someone_asleep());
    EXPECT_FALSE(feed.connected(std::chrono::milliseconds(0)));
    // The last millisecond brings the clock to exactly 30 seconds, when the feed may be read. The
    // connection is then allowed up to 10 seconds of real time.
    ASSERT_TRUE(clock.advance_when_asleep(std::chrono::milliseconds(1)));
    EXPECT_TRUE(feed.connected(std::chrono::seconds(10)));
    // The feed never answers: the stop at the end cuts the check short, long before the transfer's own limit.
    check.request_stop();
    check.join();
    // If begin_check succeeds, the stopped check released its busy flag.
    EXPECT_TRUE(app.state<Updates>().begin_check()) << "the check left busy set";
}

TEST_F(AutomaticCheck, TheApplicationGoingDuringTheDelayChecksNothing)
{
    // The stop is requested while the check sleeps out its delay.
    ASSERT_TRUE(clock.someone_asleep());
    check.request_stop();
    check.join();
    // A zero-timeout poll with nothing pending shows the feed was never contacted.
    EXPECT_FALSE(feed.connected(std::chrono::milliseconds(0)));
    EXPECT_TRUE(app.state<Updates>().begin_check()) << "busy was never set";
}

TEST(UpdateDialogs, TextsNameProductAndVersions)
{
    // The product name and version are passed in as arguments, so the texts depend only on them.
    EXPECT_EQ(no_update_text("Velbrook", "0.4.0"), "Velbrook 0.4.0 is the newest version.");
    // The first version is the one on offer and the second is the installed one.
    EXPECT_EQ(update_available_text("Velbrook", "0.5.0", "0.4.0"),
        "Velbrook 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Velbrook closes and opens again; save your "
        "work first.");
}

} // namespace
} // namespace quorvane_desktop::updates
