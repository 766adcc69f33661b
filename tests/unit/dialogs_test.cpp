/*
 * Checks how dialog options sent by the page are decoded, how their filters are cleaned before a
 * dialog shows them, how a dialog is built from them, and how download names are cut down to bare
 * file names. Decoding is table-driven. Each OptsCase holds JSON text and either the DialogOpts
 * expected or the exact refusal text, and one parameterised test compares ArgDecoder's result with
 * whichever alternative the case holds. The other tests call dialog_filters, build_file_dialog and
 * platform::plain_file_name directly on small inputs.
 */
#include "files/dialogs.h"
#include "platform/ui/download.h"

#include <gtest/gtest.h>

namespace quorvane_desktop::files {
namespace {

using nlohmann::json;

// One table row: name becomes the generated test's suffix, text is parsed as JSON, and the
// alternative held in expected decides whether success or a refusal is checked.
struct OptsCase {
    const char* name;
    const char* text;
    // The decoded options, or the reader's error text.
    std::variant<DialogOpts, std::string> expected;
};

// Makes gtest print a failing case as its JSON text instead of a byte dump of the struct.
void PrintTo(const OptsCase& c, std::ostream* out)
{
    *out << c.text;
}

class DialogOptsDecoding : public ::testing::TestWithParam<OptsCase> { };

TEST_P(DialogOptsDecoding, ReadsObjectsAndArraysOrNamesTheFault)
{
    const auto& c = GetParam();
    // json::parse throws on malformed text, so every text in the table must be valid JSON; only
    // decoding refusals are under test here.
    auto decoded = ArgDecoder<DialogOpts>::decode(json::parse(c.text));
    if (auto* expected = std::get_if<DialogOpts>(&c.expected)) {
        // On an unexpected refusal, the streamed error text shows the reason.
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, *expected);
    } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), std::get<std::string>(c.expected));
    }
}

// Shared by several rows; its extensions keep the leading dot, because decoding passes them
// through as sent and only dialog_filters strips dots.
const Filter drawings { "Drawings", { ".qvsheets", "qvsheets2" } };

// The rows show that an object is read by member name and an array by position in the order
// multiple, filters, title, defaultPath, with missing trailing elements taking defaults. Null is
// accepted for title and defaultPath but refused for multiple and filters. Unknown members are
// skipped, and a filter may be an object or a two-element array.
INSTANTIATE_TEST_SUITE_P(Table, DialogOptsDecoding,
    ::testing::Values(OptsCase { "empty_object", "{}", DialogOpts {} },
        OptsCase { "what_open_sends",
            R"({"multiple":true,"filters":[{"name":"Drawings","extensions":[".qvsheets","qvsheets2"]}],"title":null})",
            DialogOpts { true, { drawings }, std::nullopt, std::nullopt } },
        OptsCase { "what_save_sends", R"({"defaultPath":"/home/u/plan.qvsheets","filters":[],"title":"Save as"})",
            DialogOpts { false, {}, "Save as", "/home/u/plan.qvsheets" } },
        OptsCase { "empty_title_is_a_title", R"({"title":""})", DialogOpts { false, {}, "", std::nullopt } },
        OptsCase { "other_members_skipped", R"({"colour":"red","multiple":false})", DialogOpts {} },
        OptsCase { "filter_as_array", R"({"filters":[["Drawings",[".qvsheets","qvsheets2"]]]})",
            DialogOpts { false, { drawings }, std::nullopt, std::nullopt } },
        OptsCase { "short_array", R"([true])", DialogOpts { true, {}, std::nullopt, std::nullopt } },
        OptsCase { "whole_array", R"([false, [], "t", "/p"])", DialogOpts { false, {}, "t", "/p" } },
        OptsCase { "multiple_number", R"({"multiple":1})", "invalid type: integer `1`, expected a boolean" },
        OptsCase { "multiple_null", R"({"multiple":null})", "invalid type: null, expected a boolean" },
        OptsCase { "filters_null", R"({"filters":null})", "invalid type: null, expected a sequence" },
        OptsCase { "title_number", R"({"title":5})", "invalid type: integer `5`, expected a string" },
        OptsCase { "not_a_record", R"("open")", "invalid type: string \"open\", expected struct DialogOpts" },
        OptsCase {
            "long_array", R"([false, [], null, null, 1])", "invalid length 5, expected fewer elements in array" },
        OptsCase { "filter_not_a_record", R"({"filters":[7]})", "invalid type: integer `7`, expected struct Filter" },
        OptsCase { "filter_without_name", R"({"filters":[{"extensions":[]}]})", "missing field `name`" },
        OptsCase { "filter_without_extensions", R"({"filters":[{"name":"x"}]})", "missing field `extensions`" },
        OptsCase { "filter_array_of_three", R"({"filters":[["x",[],1]]})",
            "invalid length 3, expected struct Filter with 2 elements" },
        OptsCase { "extension_not_text", R"({"filters":[{"name":"x","extensions":[1]}]})",
            "invalid type: integer `1`, expected a string" }),
    [](const ::testing::TestParamInfo<OptsCase>& info) { return std::string(info.param.name); });

// Traced through the three filters: Drawings keeps both extensions without dots. Other loses its
// empty and dots-only entries and so is dropped whole. Mixed keeps svg, with every leading dot
// removed, and png, while the lone dot is dropped.
TEST(DialogFilters, StripDotsAndDropWhatIsLeftEmpty)
{
    const std::vector<Filter> sent { drawings, { "Other", { "", ".." } }, { "Mixed", { "...svg", ".", "png" } } };
    const auto shown = dialog_filters(sent);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].name, "Drawings");
    EXPECT_EQ(shown[0].extensions, (std::vector<std::string> { "qvsheets", "qvsheets2" }));
    EXPECT_EQ(shown[1].name, "Mixed");
    EXPECT_EQ(shown[1].extensions, (std::vector<std::string> { "svg", "png" }));
}

TEST(BuildFileDialog, CarriesTheFiltersAndAnyTitle)
{
    // An empty title is carried as an empty title, not treated as absent.
    auto dialog = build_file_dialog(nullptr, DialogOpts { false, { drawings }, "", std::nullopt });
    EXPECT_EQ(dialog.title(), std::optional<std::string>(""));
    ASSERT_EQ(dialog.filters().size(), 1u);
    // Default options leave the title unset.
    EXPECT_EQ(build_file_dialog(nullptr, DialogOpts {}).title(), std::nullopt);
}

// A download's name may come from an address the page wrote, decoded: it must never lead the save elsewhere.
TEST(DownloadNames, StayPlainFileNames)
{
    // Each pair is a raw name and the name expected: directory parts are cut to the last
    // component, names that end up empty or are only dots fall back to download, a NUL byte is
    // removed, and a backslash stays an ordinary character. The explicit length 7 keeps the NUL
    // inside the string.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "report.pdf", "report.pdf" },
        { "../.config/autostart/hostile.desktop", "hostile.desktop" },
        { "/etc/passwd", "passwd" },
        { "..", "download" },
        { ".", "download" },
        { "folder/", "download" },
        { "", "download" },
        { std::string("a\0b.txt", 7), "ab.txt" },
        { "back\\slash.txt", "back\\slash.txt" },
    };
    // The streamed raw name shows which pair failed.
    for (const auto& [name, plain] : cases)
        EXPECT_EQ(platform::plain_file_name(name), plain) << name;
}

} // namespace
} // namespace quorvane_desktop::files
