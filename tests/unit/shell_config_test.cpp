/*
 * Tests the shell configuration end to end. parse_shell_config takes a JSON object, or the same
 * members as a positional array, and gives either the whole configuration or an error message.
 * read_shell_config falls back to the defaults for any file it cannot open or parse. The header
 * checks and site_headers decide which configured headers come out, and make_shell_flags writes
 * the page's flag script. The with helper builds each expected configuration by editing a default
 * one.
 */
#include "core/shell_config.h"
#include "support/unprivileged.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Starts from a default ShellConfig and lets change set fields, so each expected value names only
// what differs from the defaults.
ShellConfig with(auto change)
{
    ShellConfig config;
    change(config);
    return config;
}

// One parse row; label becomes the generated test's name through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
struct ParseCase {
    const char* label;
    std::string text;
    std::optional<ShellConfig> config; // none: malformed
};

class ParseShellConfig : public testing::TestWithParam<ParseCase> { };

TEST_P(ParseShellConfig, ReadsTheWholeFileOrNothing)
{
    const auto& param = GetParam();
    const auto parsed = parse_shell_config(param.text);
    if (param.config) {
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, *param.config);
    } else {
        EXPECT_FALSE(parsed);
    }
}

// What both every_member rows must give, once from named members and once from the same values by
// position.
const ShellConfig full = with([](ShellConfig& c) {
    c.app = "velbrook";
    c.name = "Velbrook";
    c.version = "1.2.3";
    c.headers = { { "X-A", "1" } };
    c.suite = true;
    c.account = false;
    c.updates = UpdateConfig { "https://u.example/feed", "key", true };
});

// Rules the rows fix: at the top level, null is allowed only for account and updates, where it
// means the default. Any other null, a wrong type or a known member given twice rejects the whole
// text, valid members included. Unknown members are skipped even when repeated. An array fills
// members by position, at most seven. The text must be one value with only space, tab, CR and LF
// around it, so a byte order mark, form feed, NUL or second value fails. An empty name equals the
// default.
INSTANTIATE_TEST_SUITE_P(ShellConfig, ParseShellConfig,
    testing::Values(ParseCase { "empty_object", "{}", ShellConfig {} },
        ParseCase { "every_member",
            R"({"app":"velbrook","name":"Velbrook","version":"1.2.3","headers":{"X-A":"1"},"suite":true,)"
            R"("account":false,"updates":{"endpoint":"https://u.example/feed","pubkey":"key","auto":true}})",
            full },
        ParseCase { "every_member_as_array",
            R"(["velbrook","Velbrook","1.2.3",{"X-A":"1"},true,false,["https://u.example/feed","key",true]])", full },
        ParseCase { "blanks_around", " \t\r\n{\"name\":\"N\"}\r\n\t ", with([](ShellConfig& c) { c.name = "N"; }) },
        ParseCase { "account_null", R"({"account":null})", ShellConfig {} },
        ParseCase { "account_true", R"({"account":true})", with([](ShellConfig& c) { c.account = true; }) },
        ParseCase { "account_false", R"({"account":false})", with([](ShellConfig& c) { c.account = false; }) },
        ParseCase { "account_string", R"({"account":"no"})", std::nullopt },
        ParseCase { "suite_string_drops_valid_members", R"({"name":"N","suite":"yes"})", std::nullopt },
        ParseCase { "app_null", R"({"app":null})", std::nullopt },
        ParseCase { "name_null", R"({"name":null})", std::nullopt },
        ParseCase { "version_null", R"({"version":null})", std::nullopt },
        ParseCase { "headers_null", R"({"headers":null})", std::nullopt },
        ParseCase { "suite_null", R"({"suite":null})", std::nullopt },
        ParseCase { "name_number", R"({"name":1})", std::nullopt },
        ParseCase { "header_value_number", R"({"headers":{"X-A":1}})", std::nullopt },
        ParseCase { "header_value_object", R"({"headers":{"X-A":{}}})", std::nullopt },
        ParseCase { "header_value_null", R"({"headers":{"X-A":null}})", std::nullopt },
        ParseCase { "headers_array", R"({"headers":[]})", std::nullopt },
        ParseCase {
            "header_twice_keeps_last", R"({"headers":{"X-A":"1","X-B":"b","X-A":"2"}})", with([](ShellConfig& c) {
                // A repeated header name is not an error like a repeated member: the later X-A
                // value replaces the earlier one.
                c.headers = { { "X-A", "2" }, { "X-B", "b" } };
            }) },
        ParseCase { "invalid_header_stays_in_config", R"({"headers":{"bad name":"a\nb"}})", with([](ShellConfig& c) {
                       // Parsing keeps headers that would never be sent; site_headers is what
                       // drops them, as SiteHeadersAreTheValidOnesInByteOrder shows.
                       c.headers = { { "bad name", "a\nb" } };
                   }) },
        ParseCase { "app_twice", R"({"app":"a","app":"b"})", std::nullopt },
        ParseCase { "account_twice", R"({"account":null,"account":null})", std::nullopt },
        ParseCase { "unknown_members_skipped", R"({"theme":{"deep":[1,2]},"name":"N","theme":0})",
            with([](ShellConfig& c) { c.name = "N"; }) },
        ParseCase { "name_empty", R"({"name":""})", ShellConfig {} },
        ParseCase { "name_blank", R"({"name":" "})", with([](ShellConfig& c) { c.name = " "; }) },
        ParseCase { "array_of_three", R"(["a","n","v"])", with([](ShellConfig& c) {
                       // A short array sets only its leading positions, here app, name and
                       // version.
                       c.app = "a";
                       c.name = "n";
                       c.version = "v";
                   }) },
        ParseCase { "empty_array", "[]", ShellConfig {} },
        ParseCase { "array_null_account", R"(["","","",{},false,null,null])", ShellConfig {} },
        ParseCase { "array_of_eight", R"(["","","",{},false,null,null,null])", std::nullopt },
        ParseCase { "array_wrong_position", R"([true])", std::nullopt }, ParseCase { "empty_text", "", std::nullopt },
        ParseCase { "blanks_only", " \n\t\r", std::nullopt },
        ParseCase { "byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt },
        ParseCase { "trailing_text", R"({"name":"N"} x)", std::nullopt },
        ParseCase { "second_object", "{}{}", std::nullopt }, ParseCase { "nul_after_object", "{}\0"s, std::nullopt },
        ParseCase { "form_feed_blank", "{}\f", std::nullopt }, ParseCase { "top_level_null", "null", std::nullopt },
        ParseCase { "top_level_string", R"("velbrook")", std::nullopt },
        ParseCase { "top_level_number", "1", std::nullopt },
        ParseCase { "invalid_utf8", "{\"name\":\"\xFF\"}", std::nullopt },
        ParseCase { "updates_null", R"({"updates":null})", ShellConfig {} },
        ParseCase {
            "updates_empty_object", R"({"updates":{}})", with([](ShellConfig& c) { c.updates = UpdateConfig {}; }) },
        ParseCase {
            "updates_empty_array", R"({"updates":[]})", with([](ShellConfig& c) { c.updates = UpdateConfig {}; }) },
        ParseCase { "updates_array_of_two", R"({"updates":["https://u","k"]})", with([](ShellConfig& c) {
                       // The missing third position leaves auto at false, its default.
                       c.updates = UpdateConfig { "https://u", "k", false };
                   }) },
        ParseCase { "updates_array_of_four", R"({"updates":["https://u","k",true,1]})", std::nullopt },
        ParseCase { "updates_extra_member", R"({"updates":{"endpoint":"e","channel":{},"pubkey":"k"}})",
            with([](ShellConfig& c) {
                // Members unknown to updates are skipped as at the top level, and the endpoint
                // text is not checked as an address.
                c.updates = UpdateConfig { "e", "k", false };
            }) },
        ParseCase { "updates_auto_string", R"({"name":"N","updates":{"auto":"yes"}})", std::nullopt },
        ParseCase { "updates_auto_null", R"({"updates":{"auto":null}})", std::nullopt },
        ParseCase { "updates_pubkey_null", R"({"updates":{"pubkey":null}})", std::nullopt },
        ParseCase { "updates_endpoint_twice", R"({"updates":{"endpoint":"a","endpoint":"b"}})", std::nullopt },
        ParseCase { "updates_string", R"({"updates":"https://u"})", std::nullopt },
        ParseCase { "updates_true", R"({"updates":true})", std::nullopt },
        ParseCase { "updates_twice", R"({"updates":null,"updates":{}})", std::nullopt }),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ShellConfig, ErrorsNameTheFault)
{
    // Each message names the offending value and the type expected, or the field given twice.
    EXPECT_EQ(parse_shell_config(R"({"suite":"yes"})").error(), R"(invalid type: string "yes", expected a boolean)");
    EXPECT_EQ(parse_shell_config(R"({"app":"a","app":"b"})").error(), "duplicate field `app`");
    EXPECT_EQ(parse_shell_config("1").error(), "invalid type: integer `1`, expected struct ShellConfig");
    EXPECT_EQ(
        parse_shell_config(R"({"updates":"x"})").error(), R"(invalid type: string "x", expected struct UpdateConfig)");
    // An array one longer than the seven positions fails with a length message.
    EXPECT_EQ(parse_shell_config("[1,2,3,4,5,6,7,8]").error(), "invalid length 8, expected fewer elements in array");
}

// Each test gets its own folder from mkdtemp, so tests writing shell.json never meet; TearDown
// removes it with everything inside.
class ShellConfigFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-shell-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Gives the owner back every permission on shell.json before removal, since one test takes
        // them all away; the error code absorbs the failure where no such file was written.
        fs::permissions(m_folder / "shell.json", fs::perms::owner_all, ignored);
        fs::remove_all(m_folder, ignored);
    }
    fs::path write(std::string_view text)
    {
        // Every call rewrites the same shell.json, in binary mode so the bytes land exactly as
        // given.
        const fs::path file = m_folder / "shell.json";
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    fs::path m_folder;
};

TEST_F(ShellConfigFile, ReadsAValidFile)
{
    EXPECT_EQ(read_shell_config(write(R"({"name":"N","suite":true})")), with([](ShellConfig& c) {
        c.name = "N";
        c.suite = true;
    }));
}

TEST_F(ShellConfigFile, AnythingElseGivesTheDefaults)
{
    // A missing file, an empty path, a folder, a file whose valid name sits beside a bad member,
    // and an empty file all give the defaults, never a partly read configuration.
    EXPECT_EQ(read_shell_config(m_folder / "missing.json"), ShellConfig {});
    EXPECT_EQ(read_shell_config(""), ShellConfig {});
    EXPECT_EQ(read_shell_config(m_folder), ShellConfig {});
    EXPECT_EQ(read_shell_config(write(R"({"name":"N","suite":"yes"})")), ShellConfig {});
    EXPECT_EQ(read_shell_config(write("")), ShellConfig {});
}

// A pipe in the file's place has no writer; reading it must not wait for one. Should the reader wait all the same,
// the test opens the writing end so that the reader ends and the failure is reported instead of a hang.
TEST_F(ShellConfigFile, PipeGivesTheDefaultsAtOnce)
{
    const fs::path pipe = m_folder / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The wait below can give up after five seconds; get and the future's destructor would still
    // wait, hence the writer opened on timeout.
    auto read = std::async(std::launch::async, [&] { return read_shell_config(pipe); });
    if (read.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "reading a pipe waits for a writer";
        ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(read.get(), ShellConfig {});
}

TEST_F(ShellConfigFile, UnreadableFileGivesTheDefaults)
{
    if (testkit::ran_unprivileged())
        return;
    const fs::path file = write(R"({"name":"N"})");
    // With every permission bit cleared the file cannot be opened for reading; TearDown restores
    // the bits.
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(read_shell_config(file), ShellConfig {});
}

struct HeaderCase {
    const char* label;
    std::string text;
    bool valid;
};

class HeaderNames : public testing::TestWithParam<HeaderCase> { };

TEST_P(HeaderNames, AreTokens)
{
    EXPECT_EQ(is_valid_header_name(GetParam().text), GetParam().valid);
}

// A name is a token made of letters, digits and the fifteen symbols of every_symbol. A blank,
// colon, parenthesis, quotation mark, slash, tab, non-ASCII byte, NUL or an empty string fails.
INSTANTIATE_TEST_SUITE_P(ShellConfig, HeaderNames,
    testing::Values(HeaderCase { "plain", "Cross-Origin-Opener-Policy", true },
        HeaderCase { "lower_case", "x-a", true }, HeaderCase { "digits", "X1", true },
        HeaderCase { "every_symbol", "!#$%&'*+-.^_`|~", true }, HeaderCase { "empty", "", false },
        HeaderCase { "blank", "X A", false }, HeaderCase { "colon", "X:", false },
        HeaderCase { "separators", "X(", false }, HeaderCase { "quotation_mark", "X\"", false },
        HeaderCase { "slash", "X/Y", false }, HeaderCase { "tab", "X\t", false },
        HeaderCase { "non_ascii", "X\xC3\xA9", false }, HeaderCase { "nul", "X\0"s, false }),
    [](const auto& info) { return std::string(info.param.label); });

class HeaderValues : public testing::TestWithParam<HeaderCase> { };

TEST_P(HeaderValues, HoldNoControlCharacterButTab)
{
    EXPECT_EQ(is_valid_header_value(GetParam().text), GetParam().valid);
}

// Values may be empty and may hold blanks, tabs and non-ASCII bytes. Line feed, carriage return,
// NUL, the unit separator 0x1f and DEL 0x7f fail.
INSTANTIATE_TEST_SUITE_P(ShellConfig, HeaderValues,
    testing::Values(HeaderCase { "plain", "same-origin", true }, HeaderCase { "empty", "", true },
        HeaderCase { "tab_and_blanks", " a\tb ", true }, HeaderCase { "non_ascii", "caf\xC3\xA9", true },
        HeaderCase { "line_feed", "a\nb", false }, HeaderCase { "carriage_return", "a\rb", false },
        HeaderCase { "nul", "a\0"s, false }, HeaderCase { "unit_separator", "a\x1f", false },
        HeaderCase { "delete", "a\x7f", false }),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ShellConfig, SiteHeadersAreTheValidOnesInByteOrder)
{
    const ShellConfig config = with([](ShellConfig& c) {
        c.headers = { { "b-lower", "1" }, { "Cross-Origin-Opener-Policy", "same-origin" }, { "X-Line", "a\nb" },
            { "X-Tab", "a\tb" }, { "", "empty name" }, { "bad name", "v" }, { "Z-Delete", "\x7f" },
            { "a-lower", "2" } };
    });
    // Four entries are dropped: X-Line and Z-Delete for their values, and the empty name and bad
    // name for their names. The rest come out sorted by bytes, so capitals come before lower case:
    // Cross-Origin-Opener-Policy and X-Tab lead, then a-lower and b-lower, whatever the order
    // written.
    const std::vector<std::pair<std::string, std::string>> expected = { { "Cross-Origin-Opener-Policy", "same-origin" },
        { "X-Tab", "a\tb" }, { "a-lower", "2" }, { "b-lower", "1" } };
    EXPECT_EQ(site_headers(config), expected);
}

struct FlagsCase {
    const char* label;
    std::optional<bool> account;
    bool suite;
    const char* script;
};

class Flags : public testing::TestWithParam<FlagsCase> { };

TEST_P(Flags, FormatTheScript)
{
    const ShellConfig config = with([&](ShellConfig& c) {
        c.account = GetParam().account;
        c.suite = GetParam().suite;
    });
    EXPECT_EQ(make_shell_flags(config).script, GetParam().script);
}

// An unset account comes out as account:true in the script, and suite is written as given.
// Object.freeze keeps the page from changing the flags once set.
INSTANTIATE_TEST_SUITE_P(ShellConfig, Flags,
    testing::Values(FlagsCase { "defaults", std::nullopt, false,
                        "window.__qvShellFlags=Object.freeze({account:true,suite:false});" },
        FlagsCase { "account_true", true, false, "window.__qvShellFlags=Object.freeze({account:true,suite:false});" },
        FlagsCase {
            "account_false", false, false, "window.__qvShellFlags=Object.freeze({account:false,suite:false});" },
        FlagsCase { "suite", std::nullopt, true, "window.__qvShellFlags=Object.freeze({account:true,suite:true});" }),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane_desktop
