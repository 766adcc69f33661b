/*
 * Tests the desktop account: the device label, the status JSON handed to the page, which stored
 * texts count as tokens, the website client's lenient readers, and the device-code sign-in whose
 * poller runs on its own thread. Fixture tests run an Account against a local test server whose
 * routes each test scripts. They use a ManualClock that moves only when the test moves it, and a
 * credential entry named after the test and the process. States are reached by moving the clock
 * while a poller sleeps and checking with wait_until. TearDown requires that shut_down leaves no
 * poller running.
 */
#include "account/account.h"
#include "account/sign_in.h"
#include "account/website.h"
#include "platform/secret/secret_store.h"
#include "support/manual_clock.h"
#include "support/stand_in_server.h"
#include "support/wait.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::account {
namespace {

using testkit::StandInReply;
using testkit::StandInServer;
using namespace std::chrono_literals;
using nlohmann::json;

// Device label ------------------------------------------------------------------------------------------------

struct LabelCase {
    // Used as the name of the generated test.
    const char* label;
    // Three optional host names, tried in order. The first present one is used even when it is
    // empty, which leaves the bare app name.
    HostSources sources;
    std::string expected;
};

class DeviceLabel : public testing::TestWithParam<LabelCase> { };

TEST_P(DeviceLabel, CleansTheHostName)
{
    EXPECT_EQ(device_label("Velbrook", GetParam().sources), GetParam().expected);
}

// Worked cases: the newline and underscore are dropped from my_box.lan, and the blanks around
// host.example are trimmed. Fifty a's keep only 40. For a_b c plus 45 d's, the underscore and
// blank are dropped first, so abc plus 37 d's fill the 40. The two UTF-8 bytes of the umlaut are
// dropped. A name left empty after dropping gives the bare name.
INSTANTIATE_TEST_SUITE_P(Account, DeviceLabel,
    testing::Values(LabelCase { "my_box_lan", { std::nullopt, std::nullopt, "my_box.lan\n" }, "Velbrook (mybox.lan)" },
        LabelCase { "computername_first", { "desk-1", "other", "third" }, "Velbrook (desk-1)" },
        LabelCase { "empty_computername_stops", { "", "other", "third" }, "Velbrook" },
        LabelCase { "hostname_second", { std::nullopt, "  host.example  ", "third" }, "Velbrook (host.example)" },
        LabelCase { "nothing_known", {}, "Velbrook" },
        LabelCase {
            "fifty_allowed_characters", { std::string(50, 'a'), {}, {} }, "Velbrook (" + std::string(40, 'a') + ")" },
        LabelCase { "dropped_characters_do_not_count", { "a_b c" + std::string(45, 'd'), {}, {} },
            "Velbrook (abc" + std::string(37, 'd') + ")" },
        LabelCase { "underscores_and_blanks_only", { "_ _ __", {}, {} }, "Velbrook" },
        LabelCase { "non_ascii_dropped", { "b\xC3\xBCro-pc", {}, {} }, "Velbrook (bro-pc)" }),
    [](const auto& info) { return std::string(info.param.label); });

// Status JSON -------------------------------------------------------------------------------------------------

TEST(AccountStatusJson, AllSevenKeysInOrder)
{
    // Every status renders all seven keys in one fixed order, with absent fields as null. Strings
    // inside user are escaped, and an empty message stays an empty string rather than null.
    EXPECT_EQ(account_status_json(AccountStatus { "unknown" }),
        R"({"state":"unknown","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})");
    AccountStatus waiting { "waiting", std::nullopt, "AB-CD", "https://example.test/device", 1700000600 };
    EXPECT_EQ(account_status_json(waiting),
        R"({"state":"waiting","user":null,"code":"AB-CD","verificationUri":"https://example.test/device","expiresAt":1700000600,"reason":null,"message":null})");
    AccountStatus signed_in { "signed_in", json { { "email", nullptr }, { "name", "Ann \"A\"" } } };
    EXPECT_EQ(account_status_json(signed_in),
        R"({"state":"signed_in","user":{"email":null,"name":"Ann \"A\""},"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})");
    AccountStatus out { "signed_out", {}, {}, {}, {}, "denied", "" };
    EXPECT_EQ(account_status_json(out),
        R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":"denied","message":""})");
    // The script calls the page's handler only when window.__qvDesktopAccount exists, so it does
    // nothing on a page that has not set one.
    EXPECT_EQ(account_status_script(AccountStatus { "off" }),
        "window.__qvDesktopAccount&&window.__qvDesktopAccount(" + account_status_json(AccountStatus { "off" }) + ")");
}

TEST(AccountStatusJson, WebsiteHost)
{
    // The host drops the scheme but keeps a port that is given.
    EXPECT_EQ(website_host("https://quorvane.com"), "quorvane.com");
    EXPECT_EQ(website_host("http://127.0.0.1:8080"), "127.0.0.1:8080");
}

// A test's own Account against the stand-in website, with a credential entry no other test uses and a clock that
// moves only when the test moves it.
class AccountTest : public testing::Test {
protected:
    // The service name carries the test name and process id, so no two tests or parallel runs
    // share a credential entry. A token left over from an earlier run is deleted before the test
    // starts.
    void SetUp() override
    {
        AccountSettings settings;
        settings.site = site.base();
        settings.service = std::string("com.quorvane.test.account.")
            + testing::UnitTest::GetInstance()->current_test_info()->name() + "." + std::to_string(::getpid());
        settings.client_name = "Velbrook (test)";
        account = std::make_unique<Account>(std::move(settings), clock);
        delete_stored_token(*account);
    }
    // shut_down must end every poller before the account is destroyed. The entry is removed again
    // so the secret store keeps nothing after the test.
    void TearDown() override
    {
        account->shut_down();
        EXPECT_EQ(account->running_pollers(), 0u);
        delete_stored_token(*account);
    }

    void store_text(const std::string& text)
    {
        // The text is stored as is, so tests can put in strings that are not tokens.
        ASSERT_TRUE(platform::SecretStore::shared().store(*credential_entry(*account), "test", text));
    }
    // Only the site changes; the other settings are kept from the current ones.
    void point_at(const std::string& address)
    {
        auto settings = account->settings();
        settings.site = address;
        account->configure(std::move(settings));
    }
    // Waits for the state, moving the clock on by step whenever a poller sleeps.
    bool wait_for_state(const std::string& state, std::chrono::seconds step = 1s)
    {
        // The clock is moved inside the condition, so each check gives a sleeping poller the
        // chance to wake and act. With a step of 0s the clock stays where it is.
        return testkit::wait_until([&] {
            if (current_account_status(*account).state == state)
                return true;
            clock.advance_when_asleep(step, 10ms);
            return false;
        });
    }
    // Moves the clock on while pollers sleep until the website has heard count token polls.
    bool polls_reach(std::size_t count)
    {
        // Counts are of requests the server has received and grow across sign-ins, so callers pass
        // the running total.
        return testkit::wait_until([&] {
            if (site.count("POST /api/v1/device/token") >= count)
                return true;
            clock.advance_when_asleep(1s, 10ms);
            return false;
        });
    }
    bool wait_for_pollers_to_end()
    {
        // Pollers end on their own threads, so the count is checked until it reaches zero.
        return testkit::wait_until([&] { return account->running_pollers() == 0; });
    }
    void issue_code(int interval = 0, std::string extra = "")
    {
        // The code lives 600 s. extra is placed inside the data object right after interval, so it
        // must begin with a comma.
        site.script("POST /api/v1/device/code",
            { { 200,
                R"({"data":{"device_code":"dev-1","user_code":"AB-CD","verification_uri":")" + site.base()
                    + R"(/device","expires_in":600,"interval":)" + std::to_string(interval) + extra + "}}" } });
    }
    Result<std::string> sign_in()
    {
        // The opener only records each address under opened_mutex and reports success, so no
        // browser is started.
        return qv_account_sign_in(*account, [this](const std::string& address) -> Result<void> {
            std::lock_guard lock(opened_mutex);
            opened.push_back(address);
            return {};
        });
    }

    StandInServer site;
    testkit::ManualClock clock;
    std::unique_ptr<Account> account;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

// Stored token ------------------------------------------------------------------------------------------------

TEST_F(AccountTest, OnlyTextsWithThePrefixCountAsTokens)
{
    struct Case {
        std::string stored;
        bool counts;
    };
    // Only texts that start with the lowercase prefix qvt_ count, even qvt_ alone; qvt, abc_1234
    // and QVT_1234 do not.
    for (const Case& c : { Case { "qvt", false }, Case { "abc_1234", false }, Case { "QVT_1234", false },
             Case { "qvt_", true }, Case { "qvt_secret", true } }) {
        store_text(c.stored);
        const auto token = read_stored_token(*account);
        EXPECT_EQ(bool(token), c.counts) << c.stored;
        // Resetting to unknown makes the next status call decide again from the stored text:
        // signed_in for a counted token, signed_out otherwise.
        account->reset_status(AccountStatus { "unknown" });
        auto status = json::parse(*qv_account_status(*account));
        EXPECT_EQ(status["state"], c.counts ? "signed_in" : "signed_out") << c.stored;
    }
    delete_stored_token(*account);
    EXPECT_FALSE(read_stored_token(*account));
    // Deleting again, and with no entry at all, is quiet.
    delete_stored_token(*account);
    // With an empty service name there is no credential entry, so reading finds nothing and
    // deleting does nothing.
    Account nameless(AccountSettings { account->settings().site, "", "", true });
    EXPECT_FALSE(credential_entry(nameless));
    EXPECT_FALSE(read_stored_token(nameless));
    delete_stored_token(nameless);
}

// Website client ----------------------------------------------------------------------------------------------

TEST_F(AccountTest, ReadsJsonAnswersWithinTheLimit)
{
    // fits is exactly json_answer_limit bytes: two quotes around the limit minus two x's. One
    // trailing blank makes it one byte too long.
    const std::string fits = "\"" + std::string(json_answer_limit - 2, 'x') + "\"";
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string body;
        bool is_null;
    };
    // Answers that are not JSON, are empty, are cut off, are over the limit, or nest deeper than
    // 128 arrays read as null; 128 levels still read.
    for (const Case& c : { Case { R"({"data":{"a":1}})", false }, Case { "not json", true }, Case { "", true },
             Case { R"({"data":)", true }, Case { fits, false }, Case { fits + " ", true }, Case { nested(128), false },
             Case { nested(129), true } }) {
        site.on("GET /j", [body = c.body](const auto&) { return StandInReply { 200, body }; });
        auto client = new_web_agent();
        // The send succeeds in every case; only read_json_answer refuses.
        auto response = client.send({ "GET", site.base() + "/j", {}, "" }, json_answer_limit);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(read_json_answer(*response).is_null(), c.is_null) << c.body.substr(0, 20) << " " << c.body.size();
    }
}

TEST(AccountWebsite, LenientLookupsAndSortedBodies)
{
    const json body = json::parse(R"({"data":{"n":5,"z":0,"neg":-1,"f":2.5,"t":"5","s":"x"},"list":[1]})");
    const auto& data = *member(body, "data");
    // Only a JSON integer of zero or more counts: -1, 2.5, the text "5" and a missing key all give
    // nothing.
    EXPECT_EQ(non_negative_integer_member(data, "n"), 5u);
    EXPECT_EQ(non_negative_integer_member(data, "z"), 0u);
    for (const char* key : { "neg", "f", "t", "missing" })
        EXPECT_FALSE(non_negative_integer_member(data, key)) << key;
    // text_member accepts only strings, so the number n gives nothing. member gives nothing on an
    // array or on null.
    EXPECT_EQ(text_member(data, "s"), "x");
    EXPECT_FALSE(text_member(data, "n"));
    EXPECT_FALSE(member(*member(body, "list"), "x"));
    EXPECT_FALSE(member(json(nullptr), "data"));

    const auto request = json_post("https://example.test/p", json { { "platform", "linux" }, { "client_name", "V" } });
    // Keys come out sorted, not in the order given, and the first header carries the JSON content
    // type with UTF-8.
    EXPECT_EQ(request.body, R"({"client_name":"V","platform":"linux"})");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.at(0).value, "application/json; charset=utf-8");
}

TEST_F(AccountTest, FetchesTheUser)
{
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // The user object is read leniently. email and name are always present, null when missing, and
    // passed through whatever their JSON type. Other fields such as id are dropped. An unreadable
    // answer gives both as null, and a status other than 200 fails with the status number as its
    // error.
    for (const Case& c :
        { Case { 200, R"({"data":{"user":{"name":"Ann","email":"a@x","id":7}}})", R"({"email":"a@x","name":"Ann"})" },
            Case { 200, R"({"data":{"user":{"name":"Ann"}}})", R"({"email":null,"name":"Ann"})" },
            Case { 200, R"({"data":{"user":{"email":1,"name":[true]}}})", R"({"email":1,"name":[true]})" },
            Case { 200, R"({"data":{}})", R"({"email":null,"name":null})" },
            Case { 200, "not json", R"({"email":null,"name":null})" },
            // Far under the size limit, but deep enough to overflow the stack of any reader or copy that recurses.
            Case { 200, R"({"data":{"user":{"email":)" + std::string(150000, '[') + std::string(150000, ']') + "}}}",
                R"({"email":null,"name":null})" },
            Case { 401, "{}", "failure: 401" }, Case { 500, "{}", "failure: 500" } }) {
        site.on("GET /api/v1/me", [c](const auto&) { return StandInReply { c.status, c.body }; });
        auto user = fetch_account_user(site.base(), "qvt_token");
        EXPECT_EQ(user ? user->dump() : "failure: " + user.error(), c.expected) << c.body.substr(0, 60);
    }
    // The last request checked is from the 500 case, which still carried the token as a bearer
    // header.
    EXPECT_EQ(site.requests().back().header("authorization"), "Bearer qvt_token");
    // Nothing listens on port 1, so the connection fails and the fetch reports failure.
    EXPECT_FALSE(fetch_account_user("http://127.0.0.1:1", "qvt_token"));
}

TEST_F(AccountTest, LogsOutOnTheWebsite)
{
    struct Case {
        int status;
        bool done;
    };
    // 200, 204 and 401 count as logged out; a redirect, 403 and 500 do not.
    for (const Case& c : { Case { 200, true }, Case { 204, true }, Case { 401, true }, Case { 302, false },
             Case { 403, false }, Case { 500, false } }) {
        site.on("POST /api/v1/logout", [c](const auto&) { return StandInReply { c.status, "{}" }; });
        EXPECT_EQ(logout_on_website(site.base(), "qvt_token"), c.done) << c.status;
    }
    const auto seen = site.requests().back();
    EXPECT_EQ(seen.header("authorization"), "Bearer qvt_token");
    // The logout request carries the token only in its header and sends an empty body.
    EXPECT_EQ(seen.body, "");
    EXPECT_FALSE(logout_on_website("http://127.0.0.1:1", "qvt_token"));
}

// Sign-in -----------------------------------------------------------------------------------------------------

struct RefusalCase {
    const char* label;
    int status;
    std::string body;
    // The reason the status ends with.
    std::string reason;
    // The error text returned, which is also kept as the status message.
    std::string message;
};

class SignInRefusal : public AccountTest, public testing::WithParamInterface<RefusalCase> { };

TEST_P(SignInRefusal, EndsSignedOutWithTheWebsitesWords)
{
    // Only the code request is answered. Every case must leave no poller behind, since no code was
    // issued.
    site.script("POST /api/v1/device/code", { { GetParam().status, GetParam().body } });
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().message);
    const auto status = current_account_status(*account);
    EXPECT_EQ(status, (AccountStatus { "signed_out", {}, {}, {}, {}, GetParam().reason, GetParam().message }));
    EXPECT_EQ(account->running_pollers(), 0u);
}

const std::string default_refusal = "The website did not give a code. Try again in a minute.";

// A 429 gives the reason throttled, and any other refusal gives error. The website's message is
// used when present, the default text otherwise. A 201, a body that is not JSON, and a device_code
// that is not text are all refused, even when part of a code is there.
INSTANTIATE_TEST_SUITE_P(Account, SignInRefusal,
    testing::Values(RefusalCase { "throttled", 429, R"({"code":"rate_limited","message":"Slow down."})", "throttled",
                        "Slow down." },
        RefusalCase { "throttled_default", 429, "", "throttled", default_refusal },
        RefusalCase { "created_is_no_code", 201, R"({"data":{"device_code":"d"}})", "error", default_refusal },
        RefusalCase { "not_json", 200, "<html>", "error", default_refusal },
        RefusalCase { "device_code_not_text", 200, R"({"data":{"device_code":5}})", "error", default_refusal },
        RefusalCase {
            "server_error_message", 500, R"({"message":"Down for repairs."})", "error", "Down for repairs." }),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AccountTest, SignInTransportFailureLeavesTheStatus)
{
    // Unlike a refusal, a connection failure returns a network: error and leaves the status at
    // unknown.
    point_at("http://127.0.0.1:1");
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("network: ")) << result.error();
    EXPECT_EQ(current_account_status(*account).state, "unknown");
}

TEST_F(AccountTest, SignInOffIsRefused)
{
    // The last settings field set to false turns sign-in off. Each entry point then answers off
    // without sending any request to the website.
    account->configure(AccountSettings { site.base(), "x", "y", false });
    account->reset_status(AccountStatus { "off" });
    EXPECT_EQ(sign_in().error(), "off: this build has no sign-in");
    EXPECT_EQ(qv_account_open_device(*account, nullptr).error(), "off: this build has no sign-in");
    EXPECT_EQ(json::parse(*qv_account_cancel(*account))["state"], "off");
    EXPECT_EQ(json::parse(*qv_account_sign_out(*account))["state"], "off");
    EXPECT_EQ(json::parse(*qv_account_status(*account))["state"], "off");
    EXPECT_EQ(site.requests().size(), 0u);
}

TEST_F(AccountTest, CodeIssuedWaitsAndOpensOnlyAddressesOfTheSite)
{
    struct Case {
        std::string complete;
        bool opened;
    };
    const std::string host = website_host(site.base());
    // Only a complete address on the site itself is opened. These open nothing: another host, the
    // site's host put before an @ as user info, the site's address used as the start of a longer
    // host, or no complete address at all. Sign-in still succeeds and waits in each case.
    for (const Case& c :
        { Case { site.base() + "/device?code=AB-CD", true }, Case { "https://elsewhere.test/device", false },
            Case { "http://" + host + "@elsewhere.test/device", false },
            Case { site.base() + ".elsewhere.test/device", false }, Case { "", false } }) {
        issue_code(0, c.complete.empty() ? "" : R"(,"verification_uri_complete":")" + c.complete + "\"");
        opened.clear();
        // expiresAt is wall-clock seconds plus the 600 s lifetime. Two seconds of slack cover the
        // time between reading the clock here and in sign_in.
        const auto before = std::uint64_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto result = sign_in();
        ASSERT_TRUE(result) << result.error();
        const auto status = json::parse(*result);
        EXPECT_EQ(status["state"], "waiting");
        EXPECT_EQ(status["code"], "AB-CD");
        EXPECT_EQ(status["verificationUri"], site.base() + "/device");
        EXPECT_GE(status["expiresAt"].get<std::uint64_t>(), before + 600);
        EXPECT_LE(status["expiresAt"].get<std::uint64_t>(), before + 602);
        EXPECT_EQ(current_account_status(*account).state, "waiting");
        EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.complete;
        if (c.opened) {
            EXPECT_EQ(opened.at(0), c.complete);
        }
    }
    // The first code request names the client from the settings and the platform, with keys
    // sorted.
    EXPECT_EQ(site.requests().at(0).body, R"x({"client_name":"Velbrook (test)","platform":"linux"})x");

    // The approval page: only letters, digits and "-" of the code.
    auto waiting = account->status();
    // Reopening builds the address from the status code. The blank, dot and underscore of AB
    // CD._x-9 are dropped, leaving ABCDx-9.
    waiting.code = "AB CD._x-9";
    account->reset_status(waiting);
    opened.clear();
    ASSERT_TRUE(qv_account_open_device(*account, [this](const std::string& address) -> Result<void> {
        opened.push_back(address);
        return {};
    }));
    EXPECT_EQ(opened.at(0), site.base() + "/device?code=ABCDx-9");
    // The opener's error is returned as the call's error.
    EXPECT_EQ(qv_account_open_device(*account, [](const std::string&) -> Result<void> { return failure("no browser"); })
                  .error(),
        "no browser");
    ASSERT_TRUE(qv_account_cancel(*account));
    // After a cancel there is no code to open, so the opener is never called and may be null.
    EXPECT_EQ(qv_account_open_device(*account, nullptr).error(), "no code is waiting");
}

TEST(AccountWebsite, AddressesOfTheSiteAreComparedAsParsed)
{
    struct Case {
        const char* address;
        bool same;
    };
    // Scheme and host are compared without regard to case, and an explicit 443 equals the https
    // default. These all differ: user info, a longer host, another port or scheme, a host only in
    // the path, no host, or no scheme.
    for (const Case& c :
        { Case { "https://quorvane.example/device?code=A", true }, Case { "https://QUORVANE.example/device", true },
            Case { "HTTPS://quorvane.example", true }, Case { "https://quorvane.example:443/device", true },
            Case { "https://quorvane.example@elsewhere.test/device", false },
            Case { "https://someone@quorvane.example/device", false },
            Case { "https://quorvane.example.elsewhere.test/", false },
            Case { "https://quorvane.example:8443/device", false }, Case { "http://quorvane.example/device", false },
            Case { "https://elsewhere.test/quorvane.example", false }, Case { "https://", false },
            Case { "quorvane.example/device", false }, Case { "", false } }) {
        EXPECT_EQ(is_address_of_site(c.address, "https://quorvane.example"), c.same) << c.address;
    }
    EXPECT_TRUE(is_address_of_site("http://127.0.0.1:8080/x", "http://127.0.0.1:8080"));
    EXPECT_FALSE(is_address_of_site("http://127.0.0.1:8081/x", "http://127.0.0.1:8080"));
}

TEST_F(AccountTest, LifetimeAndIntervalFallBackToDefaults)
{
    struct Case {
        std::string fields;
        std::uint64_t lifetime;
    };
    // Negative, fractional and text lifetimes fall back to 600 s, and 60 is used as given. The
    // largest uint64 would overflow when added to now, so expiresAt is capped at the uint64
    // maximum; lifetime 0 in the table marks that case.
    for (const Case& c :
        { Case { R"("expires_in":-5)", 600 }, Case { R"("expires_in":2.5)", 600 }, Case { R"("expires_in":"60")", 600 },
            Case { R"("expires_in":60)", 60 }, Case { R"("expires_in":18446744073709551615)", 0 } }) {
        site.script("POST /api/v1/device/code",
            { { 200, R"({"data":{"device_code":"d","user_code":"C",)" + c.fields + "}}" } });
        auto result = sign_in();
        ASSERT_TRUE(result) << result.error();
        const auto expires = json::parse(*result)["expiresAt"].get<std::uint64_t>();
        const auto now = std::uint64_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (c.lifetime == 0) {
            EXPECT_EQ(expires, std::numeric_limits<std::uint64_t>::max()) << c.fields;
        } else {
            // Two seconds of slack cover the time between sign-in's clock reading and this one.
            EXPECT_NEAR(double(expires), double(now + c.lifetime), 2.0) << c.fields;
        }
    }
}

// Token poller ------------------------------------------------------------------------------------------------

struct PollCase {
    const char* label;
    long status;
    std::string body;
    // The current interval in seconds before this answer.
    std::uint64_t interval;
    PollDecision::Kind kind;
    // The interval expected for the next poll, checked only when the decision is again.
    std::uint64_t next_interval;
    std::string reason;
    std::string message;
};

class PollAnswer : public testing::TestWithParam<PollCase> { };

TEST_P(PollAnswer, DecidesTheNextStep)
{
    const auto& c = GetParam();
    const auto body = json::parse(c.body, nullptr, false);
    // A body that does not parse is handed over as JSON null.
    const auto decision = decide_poll(c.status, body.is_discarded() ? json(nullptr) : body, c.interval);
    EXPECT_EQ(decision.kind, c.kind);
    if (c.kind == PollDecision::again) {
        EXPECT_EQ(decision.interval, c.next_interval);
    }
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.message, c.message);
}

const std::string expired_message = "The code ran out before it was approved. Ask for a new one.";

// Worked intervals from 5: pending keeps 5, also under 429. slow_down asking 12 gives 12, and
// asking 3 still raises it to 6. slow_down without a usable interval, and a 429 without a code,
// both add 5 to give 10; a 429 with another code turns 7 into 12. access_denied and expired_token
// end with their own reasons, and anything else ends with error and the website's message or a
// default. A 200 stores only when access_token is text.
INSTANTIATE_TEST_SUITE_P(Account, PollAnswer,
    testing::Values(PollCase { "pending", 400, R"({"code":"authorization_pending"})", 5, PollDecision::again, 5 },
        PollCase { "pending_as_429", 429, R"({"code":"authorization_pending"})", 5, PollDecision::again, 5 },
        PollCase { "slow_down_larger", 400, R"({"code":"slow_down","interval":12})", 5, PollDecision::again, 12 },
        PollCase { "slow_down_smaller", 400, R"({"code":"slow_down","interval":3})", 5, PollDecision::again, 6 },
        PollCase { "slow_down_without_interval", 400, R"({"code":"slow_down"})", 5, PollDecision::again, 10 },
        PollCase {
            "slow_down_text_interval", 400, R"({"code":"slow_down","interval":"12"})", 5, PollDecision::again, 10 },
        PollCase { "throttled_without_code", 429, "{}", 5, PollDecision::again, 10 },
        PollCase { "throttled_other_code", 429, R"({"code":"busy"})", 7, PollDecision::again, 12 },
        PollCase { "denied", 400, R"({"code":"access_denied"})", 5, PollDecision::finish, 0, "denied",
            "The sign-in was turned down on the website." },
        PollCase {
            "expired", 400, R"({"code":"expired_token"})", 5, PollDecision::finish, 0, "expired", expired_message },
        PollCase { "other_without_message", 400, "{}", 5, PollDecision::finish, 0, "error",
            "The sign-in did not work. Try again." },
        PollCase { "other_not_json", 502, "<html>", 5, PollDecision::finish, 0, "error",
            "The sign-in did not work. Try again." },
        PollCase { "other_with_message", 400, R"({"code":"x","message":"Nope."})", 5, PollDecision::finish, 0, "error",
            "Nope." },
        PollCase { "approved_without_token", 200, R"({"data":{}})", 5, PollDecision::finish, 0, "error",
            "The website's answer had no token." },
        PollCase { "approved_token_not_text", 200, R"({"data":{"access_token":1}})", 5, PollDecision::finish, 0,
            "error", "The website's answer had no token." },
        PollCase { "approved", 200, R"({"data":{"access_token":"qvt_t"}})", 5, PollDecision::store, 0 }),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AccountTest, ApprovedTokenIsStoredAndTheUserFetched)
{
    // Interval 0 lets the poller poll at once. The first poll is answered pending and the second
    // approves.
    issue_code(0);
    site.script("POST /api/v1/device/token",
        { { 400, R"({"code":"authorization_pending"})" }, { 200, R"({"data":{"access_token":"qvt_approved"}})" } });
    site.on("GET /api/v1/me", [](const auto&) {
        return StandInReply { 200, R"({"data":{"user":{"email":"a@x","name":"Ann"}}})" };
    });
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(wait_for_state("signed_in"));
    ASSERT_TRUE(wait_for_pollers_to_end());
    // The user is fetched after the token is stored, and the status carries only email and name.
    EXPECT_EQ(current_account_status(*account),
        (AccountStatus { "signed_in", json { { "email", "a@x" }, { "name", "Ann" } } }));
    EXPECT_EQ(std::string(read_stored_token(*account)->view()), "qvt_approved");
    // Request 0 asked for the code and request 1 was the first poll, which sends only the device
    // code.
    EXPECT_EQ(site.requests().at(1).body, R"({"device_code":"dev-1"})");
    EXPECT_EQ(site.count("POST /api/v1/device/token"), 2u);

    // Signing out ends the sign-in on the website and forgets the token.
    site.on("POST /api/v1/logout", [](const auto&) { return StandInReply { 500, "{}" }; });
    const auto out = json::parse(*qv_account_sign_out(*account));
    EXPECT_EQ(out["state"], "signed_out");
    EXPECT_EQ(out["message"],
        "Signed out on this computer. The website could not be reached: the sign-in is also listed on "
            + website_host(site.base()) + "/account/security, where you can remove it.");
    EXPECT_FALSE(read_stored_token(*account));
    EXPECT_EQ(site.requests().back().header("authorization"), "Bearer qvt_approved");
    // Without a token there is nothing to tell the website and nothing to say.
    const auto again = json::parse(*qv_account_sign_out(*account));
    EXPECT_TRUE(again["message"].is_null());
    // Only the first sign-out reached the website.
    EXPECT_EQ(site.count("POST /api/v1/logout"), 1u);
}

TEST_F(AccountTest, FinalAnswersEndSignedOut)
{
    issue_code(0);
    // access_denied on the first poll ends signed_out with reason denied.
    site.script("POST /api/v1/device/token", { { 400, R"({"code":"access_denied"})" } });
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(wait_for_state("signed_out"));
    EXPECT_EQ(current_account_status(*account).reason, "denied");
    ASSERT_TRUE(wait_for_pollers_to_end());

    // A code without lifetime runs out at the first wake-up, before any poll.
    const auto polls = site.count("POST /api/v1/device/token");
    issue_code(0, R"(,"expires_in":0)");
    // This code has lifetime 0 and a 1 s interval.
    site.script("POST /api/v1/device/code",
        { { 200, R"({"data":{"device_code":"d","user_code":"C","expires_in":0,"interval":1}})" } });
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(wait_for_state("signed_out"));
    EXPECT_EQ(current_account_status(*account).reason, "expired");
    EXPECT_EQ(current_account_status(*account).message, expired_message);
    // No token request was made for the expired code.
    EXPECT_EQ(site.count("POST /api/v1/device/token"), polls);
}

// The poller sleeps the whole interval before it looks at the lifetime: a code of 2 s polled every 5 s runs out
// when the first sleep ends, not after the 2 s.
TEST_F(AccountTest, ExpiryIsToldWhenTheIntervalEnds)
{
    site.script("POST /api/v1/device/code",
        { { 200, R"({"data":{"device_code":"d","user_code":"C","expires_in":2,"interval":5}})" } });
    ASSERT_TRUE(sign_in());
    // After 3 s the code is past its 2 s lifetime, yet the poller is still in its 5 s sleep and
    // the status still waits.
    ASSERT_TRUE(clock.advance_when_asleep(3s));
    ASSERT_TRUE(clock.someone_asleep());
    EXPECT_EQ(current_account_status(*account).state, "waiting");
    ASSERT_TRUE(clock.advance_when_asleep(2s));
    // The remaining 2 s end the sleep at 5 s. A step of 0s keeps the clock there while the expiry
    // is reported.
    ASSERT_TRUE(wait_for_state("signed_out", 0s));
    EXPECT_EQ(current_account_status(*account).reason, "expired");
    EXPECT_EQ(site.count("POST /api/v1/device/token"), 0u);
}

// The poller's timed rules at their edges: a poll comes exactly when its interval has passed (a millisecond before,
// the poller still sleeps), a slow-down answer stretches the next interval, and a code is still polled at the end
// of its lifetime and runs out a moment after.
struct PollEdge {
    const char* name;
    // Code lifetime in seconds.
    int expires_in;
    // Poll interval in seconds, as given in the code answer.
    int interval;
    std::vector<StandInReply> answers; // to the token polls, the last for ever after
    std::vector<std::chrono::seconds> waits; // the sleep before each poll, as the poller must take it
    const char* final_state; // after the last wait: still waiting, or run out without another poll
};

class PollEdges : public AccountTest, public testing::WithParamInterface<PollEdge> { };

TEST_P(PollEdges, EachPollComesExactlyWhenItsIntervalHasPassed)
{
    const auto& edge = GetParam();
    site.script("POST /api/v1/device/code",
        { { 200,
            R"({"data":{"device_code":"d","user_code":"C","expires_in":)" + std::to_string(edge.expires_in)
                + R"(,"interval":)" + std::to_string(edge.interval) + "}}" } });
    site.script("POST /api/v1/device/token", edge.answers);
    ASSERT_TRUE(sign_in());
    std::size_t polls = 0;
    for (const auto wait : edge.waits) {
        // Each poll's wake must be set for exactly now plus its wait. Advancing to 1 ms short of
        // it leaves the wake unchanged and sends no poll; the final millisecond sends it.
        const auto wake = clock.next_wake();
        ASSERT_TRUE(wake) << polls;
        EXPECT_EQ(*wake, clock.now() + wait) << polls;
        clock.advance(wait - 1ms);
        // Still asleep towards the same moment: no poll yet.
        EXPECT_EQ(clock.next_wake(), wake) << polls;
        EXPECT_EQ(site.count("POST /api/v1/device/token"), polls);
        clock.advance(1ms);
        ++polls;
        // The next round starts only after the server has answered this poll.
        ASSERT_TRUE(testkit::wait_until([&] { return site.answered("POST /api/v1/device/token") == polls; })) << polls;
    }
    // For a code that runs out, the clock is moved to the next wake. The poller must then end with
    // reason expired and no further poll.
    if (std::string(edge.final_state) == "expired") {
        const auto wake = clock.next_wake();
        ASSERT_TRUE(wake);
        clock.advance(*wake - clock.now());
        ASSERT_TRUE(wait_for_pollers_to_end());
        EXPECT_EQ(current_account_status(*account).reason, "expired");
        EXPECT_EQ(site.count("POST /api/v1/device/token"), polls);
    } else {
        EXPECT_TRUE(clock.someone_asleep());
        EXPECT_EQ(current_account_status(*account).state, "waiting");
    }
}

const StandInReply pending_answer { 400, R"({"code":"authorization_pending"})" };

// Worked cases: slow_down asking 9 gives 9 for every later poll, and slow_down with no interval
// turns 5 into 10. A 429 without a code turns 2 into 7. A code living 10 s with a 5 s interval is
// polled at 5 s and at 10 s, its last moment, and then the next wake ends it as expired.
INSTANTIATE_TEST_SUITE_P(Account, PollEdges,
    testing::Values(PollEdge { "interval", 600, 5, { pending_answer }, { 5s, 5s, 5s }, "waiting" },
        PollEdge { "slow_down_asks", 600, 5, { { 400, R"({"code":"slow_down","interval":9})" }, pending_answer },
            { 5s, 9s, 9s }, "waiting" },
        PollEdge { "slow_down_adds_five", 600, 5, { { 400, R"({"code":"slow_down"})" }, pending_answer },
            { 5s, 10s, 10s }, "waiting" },
        PollEdge { "too_many_requests", 600, 2, { { 429, "{}" }, pending_answer }, { 2s, 7s }, "waiting" },
        PollEdge { "lifetime_end_still_polled", 10, 5, { pending_answer }, { 5s, 5s }, "expired" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, CancelAndSignOutWakeASleepingPollerAtOnce)
{
    site.script("POST /api/v1/device/token", { { 400, R"({"code":"authorization_pending"})" } });
    for (bool sign_out : { false, true }) {
        // An hour between polls: only a wake-up can end the poller in time.
        issue_code(3600);
        ASSERT_TRUE(sign_in());
        ASSERT_TRUE(clock.someone_asleep());
        // Cancel and sign-out both answer signed_out at once, with no reason or message, while the
        // poller is still asleep.
        const auto answer = sign_out ? qv_account_sign_out(*account) : qv_account_cancel(*account);
        EXPECT_EQ(*answer, account_status_json(AccountStatus { "signed_out" }));
        // The clock stands still: the hour's sleep can only have ended by the wake-up.
        const auto asleep_at = clock.now();
        ASSERT_TRUE(wait_for_pollers_to_end());
        EXPECT_EQ(clock.now(), asleep_at);
        EXPECT_EQ(current_account_status(*account), AccountStatus { "signed_out" });
    }
    // Every sleep came before the first poll, so no token request was ever sent.
    EXPECT_EQ(site.count("POST /api/v1/device/token"), 0u);
}

// The end of the state cuts a poll that the website holds short: the poller does not wait out the answer.
TEST_F(AccountTest, ShutDownCutsAHeldPollShort)
{
    issue_code(1);
    // The token answer is held for 600 s, the fifth reply field, so a poller that waited it out
    // would outlast the test.
    site.on("POST /api/v1/device/token", [](const auto&) {
        return StandInReply { 400, R"({"code":"access_denied"})", "application/json", {}, 600s };
    });
    ASSERT_TRUE(sign_in());
    // The poll has reached the server, so the poller is blocked on the held answer when shut_down
    // is called.
    ASSERT_TRUE(polls_reach(1));
    account->shut_down();
    // The poller ended while the website still held its answer.
    EXPECT_EQ(site.answered("POST /api/v1/device/token"), 0u);
    EXPECT_EQ(account->running_pollers(), 0u);
    // shut_down ends the poller without changing the status.
    EXPECT_EQ(current_account_status(*account).state, "waiting");
}

TEST_F(AccountTest, SecondSignInSupersedesTheFirst)
{
    issue_code(1);
    site.script("POST /api/v1/device/token", { { 400, R"({"code":"authorization_pending"})" } });
    ASSERT_TRUE(sign_in());
    // The second sign-in replaces the waiting code with EF-GH and its own device code.
    site.script("POST /api/v1/device/code",
        { { 200, R"({"data":{"device_code":"dev-2","user_code":"EF-GH","interval":1}})" } });
    ASSERT_TRUE(sign_in());
    EXPECT_EQ(current_account_status(*account).code, "EF-GH");
    // Three polls with only one poller running show that the first poller has ended. Every token
    // request carries dev-2, so the first poller never polled.
    ASSERT_TRUE(polls_reach(3));
    EXPECT_EQ(account->running_pollers(), 1u);
    // Only the second poller is still polling.
    for (const auto& request : site.requests()) {
        if (request.path == "/api/v1/device/token") {
            EXPECT_EQ(request.body, R"({"device_code":"dev-2"})");
        }
    }
}

// A cancel or sign-out that lands while the approving answer is on its way, or just after the poller's last
// check, is never undone: either the token was stored first (a cancel then finds it), or it is not stored at all.
TEST_F(AccountTest, LateCancelOrSignOutIsNotUndone)
{
    site.on("GET /api/v1/me", [](const auto&) { return StandInReply { 200, R"({"data":{"user":{}}})" }; });
    site.on("POST /api/v1/logout", [](const auto&) { return StandInReply { 204, "" }; });
    // Six rounds alternate cancel on even rounds and sign-out on odd ones. Each round's token
    // handler approves and starts a thread that raises the flag after round times 300 µs. The call
    // therefore lands at a later moment each round, around the storing of the token.
    for (int round = 0; round < 6; ++round) {
        const bool sign_out = round % 2 == 1;
        issue_code(0);
        std::atomic<bool> answered { false };
        std::thread racer;
        site.on("POST /api/v1/device/token", [&, round](const auto&) {
            // The cancel starts as the approval goes out, a little later each round.
            racer = std::thread([&, round] {
                std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
                answered = true;
            });
            return StandInReply { 200, R"({"data":{"access_token":"qvt_raced"}})" };
        });
        ASSERT_TRUE(sign_in());
        // Poll counts add up over the rounds, so round r waits for r plus one polls in all.
        ASSERT_TRUE(polls_reach(std::size_t(round + 1)));
        while (!answered)
            std::this_thread::yield();
        // A cancel's answer tells which came first. signed_out means the cancel did, so nothing
        // may be stored; otherwise the token was stored first and the account stays signed in.
        const auto answer = json::parse(sign_out ? *qv_account_sign_out(*account) : *qv_account_cancel(*account));
        // racer is captured by reference and started on the server's thread, so it is joined
        // before the round's locals go away.
        racer.join();
        ASSERT_TRUE(wait_for_pollers_to_end());
        const auto final_status = current_account_status(*account);
        const bool stored = bool(read_stored_token(*account));
        if (sign_out || answer["state"] == "signed_out") {
            EXPECT_EQ(final_status.state, "signed_out") << round;
            EXPECT_FALSE(stored) << round;
        } else {
            EXPECT_EQ(final_status.state, "signed_in") << round;
            EXPECT_TRUE(stored) << round;
        }
        // The token is removed and the token route answers a plain 400, so the next round starts
        // with no stored token.
        delete_stored_token(*account);
        site.on("POST /api/v1/device/token", [](const auto&) { return StandInReply { 400, "{}" }; });
    }
}

} // namespace
} // namespace quorvane_desktop::account
