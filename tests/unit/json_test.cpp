/*
 * Checks the strict JSON reader and its helpers. parse_strict must accept exactly one complete
 * value, allowing only space, tab, CR and LF around it. It must also enforce a nesting limit, keep
 * object members in order with their duplicates, decode escapes into UTF-8 and give each number
 * the narrowest kind. The tests pin the exact wording of invalid_type, missing_field,
 * duplicate_field and invalid_length, and invalid_type must word a parsed Value and an
 * nlohmann::json the same way. They also pin json_quote escaping and the replacement rules of
 * lossy_utf8. Most suites take their values from a parameter list, and each case's label becomes
 * its gtest name.
 */
#include "platform/json/json.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace quorvane_desktop::platform::json {
namespace {

using namespace std::string_literals;

// One parse_strict input and whether it must succeed; label becomes the gtest case name, so it has
// to be unique and made only of letters, digits and underscores.
struct DocumentCase {
    const char* label;
    std::string text;
    bool accepted;
};

class StrictDocument : public testing::TestWithParam<DocumentCase> { };

TEST_P(StrictDocument, AcceptsOnlyOneWholeValue)
{
    const auto& param = GetParam();
    const auto parsed = parse_strict(param.text);
    // On a mismatch the message shows the reader's error text, or just "accepted" when the input
    // wrongly passed.
    EXPECT_EQ(parsed.has_value(), param.accepted) << (parsed ? "accepted" : parsed.error());
}

// Inputs holding a NUL use the s suffix so the std::string keeps every byte after it; a plain
// literal would stop at the NUL, and nul_after_value would then be the valid document "{}". A byte
// order mark, form feed, vertical tab or non-breaking space is not whitespace here.
INSTANTIATE_TEST_SUITE_P(Json, StrictDocument,
    testing::Values(DocumentCase { "null", "null", true }, DocumentCase { "blanks_around", " \t\r\n{}\n\r\t ", true },
        DocumentCase { "escaped_nul_in_string", R"("a\u0000b")", true },
        DocumentCase { "surrogate_pair", R"("\ud83d\ude00")", true }, DocumentCase { "empty", "", false },
        DocumentCase { "blanks_only", " \t\r\n", false }, DocumentCase { "byte_order_mark", "\xEF\xBB\xBF{}", false },
        DocumentCase { "byte_order_mark_before_blank", "\xEF\xBB\xBF {}", false },
        DocumentCase { "trailing_text", "{} x", false }, DocumentCase { "second_value", "{}{}", false },
        DocumentCase { "nul_after_value", "{}\0trailing"s, false }, DocumentCase { "nul_after_number", "1\0"s, false },
        DocumentCase { "form_feed_is_no_blank", "\f{}", false },
        DocumentCase { "vertical_tab_is_no_blank", "{}\v", false },
        DocumentCase { "no_break_space_is_no_blank", "\xC2\xA0{}", false },
        DocumentCase { "trailing_comma", "[1,]", false }, DocumentCase { "single_quotes", "{'a':1}", false },
        DocumentCase { "comment", "/* x */ 1", false }, DocumentCase { "leading_zero", "01", false },
        DocumentCase { "bare_fraction_point", "1.", false }, DocumentCase { "plus_sign", "+1", false },
        DocumentCase { "nan", "NaN", false }, DocumentCase { "number_overflow", "1e400", false },
        DocumentCase { "raw_line_break_in_string", "\"a\nb\"", false },
        DocumentCase { "lone_high_surrogate", R"("\ud800")", false },
        DocumentCase { "lone_low_surrogate", R"("\udc00")", false },
        DocumentCase { "invalid_byte_in_string", "\"\xFF\"", false },
        DocumentCase { "encoded_surrogate_in_string", "\"\xED\xA0\x80\"", false },
        DocumentCase { "overlong_in_string", "\"\xC0\xAF\"", false }, DocumentCase { "unterminated", "[1", false }),
    [](const auto& info) { return std::string(info.param.label); });

// Builds depth opening brackets followed by depth closing ones; depth 3 gives "[[[]]]", three
// nested arrays.
std::string nested_arrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Wraps the number 1 in depth objects, each keyed "a"; depth 2 gives {"a":{"a":1}}.
std::string nested_objects(int depth)
{
    std::string text;
    for (int level = 0; level < depth; ++level)
        text += R"({"a":)";
    text += "1";
    return text + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(Json, NestingUpToTheLimitIsAccepted)
{
    // Exactly default_max_depth levels must parse and one more must fail, for both arrays and
    // objects.
    EXPECT_TRUE(parse_strict(nested_arrays(default_max_depth)));
    EXPECT_FALSE(parse_strict(nested_arrays(default_max_depth + 1)));
    EXPECT_TRUE(parse_strict(nested_objects(default_max_depth)));
    EXPECT_FALSE(parse_strict(nested_objects(default_max_depth + 1)));
    // The second argument overrides the limit. With 2, "[{}, [1]]" nests two deep and passes,
    // while "[{}, [[1]]]" reaches three and fails.
    EXPECT_TRUE(parse_strict("[{}, [1]]", 2));
    EXPECT_FALSE(parse_strict("[{}, [[1]]]", 2));
    // Far past the limit the reader still has to return an error result.
    EXPECT_FALSE(parse_strict(nested_arrays(100000)));
}

TEST(Json, ObjectsKeepMemberOrderAndDuplicates)
{
    // Members form an ordered list of key/value pairs, so the repeated "b" appears twice in input
    // order and both inner "x" entries survive; nothing is merged or rejected.
    const auto parsed = parse_strict(R"({"b":1,"a":{"x":null,"x":[true,"s"]},"b":2})");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& members = parsed->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.as_unsigned(), 1u);
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(members[2].second.as_unsigned(), 2u);

    const auto& inner = members[1].second.as_object();
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_TRUE(inner[0].second.is_null());
    const auto& items = inner[1].second.as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].as_boolean());
    EXPECT_EQ(items[1].as_string(), "s");
}

TEST(Json, StringsAreDecoded)
{
    // Covers an escaped NUL, a surrogate pair that must join into a single code point, and every
    // short escape including \/. The last item is a raw, unescaped é that must pass through
    // unchanged.
    const auto parsed = parse_strict(R"(["a\u0000b", "\u00e9\ud83d\ude00", "\"\\\/\b\f\n\r\t", "é"])");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& items = parsed->as_array();
    // The s suffix keeps the embedded NUL, so all three bytes are compared.
    EXPECT_EQ(items[0].as_string(), "a\0b"s);
    EXPECT_EQ(items[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(items[2].as_string(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(items[3].as_string(), "\xC3\xA9");
}

// Expected kind and value of a numeric document; value is a double so one field serves every kind.
struct NumberCase {
    const char* label;
    const char* text;
    Value::Kind kind;
    double value;
};

class Numbers : public testing::TestWithParam<NumberCase> { };

TEST_P(Numbers, TakeTheNarrowestKind)
{
    const auto& param = GetParam();
    const auto parsed = parse_strict(param.text);
    ASSERT_TRUE(parsed) << parsed.error();
    // The kind is checked first so that the switch below reads the value through the matching
    // accessor.
    ASSERT_EQ(parsed->kind(), param.kind);
    switch (param.kind) {
    case Value::Kind::Unsigned:
        EXPECT_EQ(static_cast<double>(parsed->as_unsigned()), param.value);
        break;
    case Value::Kind::Integer:
        EXPECT_EQ(static_cast<double>(parsed->as_integer()), param.value);
        break;
    default:
        EXPECT_EQ(parsed->as_float(), param.value);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to catch
        // negative zero.
        EXPECT_EQ(std::signbit(parsed->as_float()), std::signbit(param.value));
    }
}

// A number is Unsigned up to the largest 64-bit unsigned value and Integer down to the smallest
// 64-bit signed value. One step past either bound becomes Float, as does any fraction, exponent or
// -0; "1.0" stays Float even though it is integral.
INSTANTIATE_TEST_SUITE_P(Json, Numbers,
    testing::Values(NumberCase { "zero", "0", Value::Kind::Unsigned, 0 },
        NumberCase { "largest_unsigned", "18446744073709551615", Value::Kind::Unsigned, 18446744073709551615.0 },
        NumberCase { "beyond_unsigned", "18446744073709551616", Value::Kind::Float, 18446744073709551616.0 },
        NumberCase { "negative", "-1", Value::Kind::Integer, -1 },
        NumberCase { "smallest_integer", "-9223372036854775808", Value::Kind::Integer, -9223372036854775808.0 },
        NumberCase { "beyond_integer", "-9223372036854775809", Value::Kind::Float, -9223372036854775809.0 },
        NumberCase { "negative_zero", "-0", Value::Kind::Float, -0.0 },
        NumberCase { "fraction", "1.5", Value::Kind::Float, 1.5 },
        NumberCase { "integral_fraction", "1.0", Value::Kind::Float, 1.0 },
        NumberCase { "exponent", "1e2", Value::Kind::Float, 100.0 }),
    [](const auto& info) { return std::string(info.param.label); });

// A document, the phrase for the expected type, and the exact message invalid_type must produce.
struct DescribeCase {
    const char* label;
    std::string document;
    std::string expected;
    std::string message;
};

class Describe : public testing::TestWithParam<DescribeCase> { };

TEST_P(Describe, UsesTheReadersWording)
{
    const auto& param = GetParam();
    const auto parsed = parse_strict(param.document);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(invalid_type(*parsed, param.expected), param.message);
    // The same text parsed by nlohmann::json must produce the identical message, so both overloads
    // keep one wording.
    EXPECT_EQ(invalid_type(nlohmann::json::parse(param.document), param.expected), param.message);
}

INSTANTIATE_TEST_SUITE_P(Json, Describe,
    testing::Values(DescribeCase { "null", "null", "a string", "invalid type: null, expected a string" },
        DescribeCase { "true", "true", "a string", "invalid type: boolean `true`, expected a string" },
        DescribeCase { "false", "false", "a string", "invalid type: boolean `false`, expected a string" },
        DescribeCase { "unsigned", "5", "a boolean", "invalid type: integer `5`, expected a boolean" },
        DescribeCase { "negative", "-5", "a boolean", "invalid type: integer `-5`, expected a boolean" },
        DescribeCase { "fraction", "1.5", "u64", "invalid type: floating point `1.5`, expected u64" },
        DescribeCase { "integral_float", "2.0", "u64", "invalid type: floating point `2.0`, expected u64" },
        DescribeCase {
            "largest_plain_float", "1e15", "u64", "invalid type: floating point `1000000000000000.0`, expected u64" },
        DescribeCase { "smallest_exponent_float", "1e16", "u64", "invalid type: floating point `1e16`, expected u64" },
        DescribeCase { "large_float", "1e20", "u64", "invalid type: floating point `1e20`, expected u64" },
        DescribeCase { "large_fraction", "1.25e20", "u64", "invalid type: floating point `1.25e20`, expected u64" },
        DescribeCase { "small_float", "0.00001", "u64", "invalid type: floating point `0.00001`, expected u64" },
        DescribeCase { "smaller_float", "0.000001", "u64", "invalid type: floating point `1e-6`, expected u64" },
        DescribeCase { "tiny_float", "1.5e-7", "u64", "invalid type: floating point `1.5e-7`, expected u64" },
        DescribeCase { "string", R"("x")", "a boolean", R"(invalid type: string "x", expected a boolean)" },
        DescribeCase { "string_escapes", R"("a\"b\\c\n\t\u0001")", "a boolean",
            R"(invalid type: string "a\"b\\c\n\t\u{1}", expected a boolean)" },
        DescribeCase { "string_non_ascii", R"("é")", "a boolean", "invalid type: string \"é\", expected a boolean" },
        DescribeCase { "sequence", "[1]", "a string", "invalid type: sequence, expected a string" },
        DescribeCase { "map", R"({"a":1})", "a boolean", "invalid type: map, expected a boolean" }),
    [](const auto& info) { return std::string(info.param.label); });

// "-0" parses as Float, so the message calls it floating point and keeps the sign as `-0.0`.
TEST(Json, NegativeZeroIsAFloatingPoint)
{
    const auto parsed = parse_strict("-0");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(invalid_type(*parsed, "u64"), "invalid type: floating point `-0.0`, expected u64");
}

// Each helper fills a fixed template: field names in backticks, the length as a plain number.
TEST(Json, ErrorTemplates)
{
    EXPECT_EQ(missing_field("app"), "missing field `app`");
    EXPECT_EQ(duplicate_field("auto"), "duplicate field `auto`");
    EXPECT_EQ(invalid_length(4, "fewer elements in array"), "invalid length 4, expected fewer elements in array");
}

// Input text and the exact output json_quote must give for it.
struct QuoteCase {
    const char* label;
    std::string text;
    std::string quoted;
};

class Quote : public testing::TestWithParam<QuoteCase> { };

TEST_P(Quote, EscapesOnlyWhatJsonRequires)
{
    EXPECT_EQ(json_quote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Json, Quote,
    testing::Values(QuoteCase { "empty", "", R"("")" },
        QuoteCase { "quotation_and_backslash", R"(a"b\c)", R"("a\"b\\c")" },
        QuoteCase { "short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")" },
        QuoteCase { "other_controls", "\0\x01\x1f"s, R"("\u0000\u0001\u001f")" },
        QuoteCase { "delete_and_slash_unescaped", "\x7f/", "\"\x7f/\"" },
        QuoteCase { "non_ascii_as_itself", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"" },
        QuoteCase { "invalid_utf8_replaced",
            "a\xFF"
            "b",
            "\"a\xEF\xBF\xBD"
            "b\"" }),
    [](const auto& info) { return std::string(info.param.label); });

// Round trip: every ASCII byte, NUL and controls included, plus valid multibyte text, is quoted
// and then parsed back, and must equal the original. This shows json_quote and parse_strict agree
// on every escape.
TEST(Json, QuoteReadsBackAsTheSameText)
{
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c)
        every_ascii += static_cast<char>(c);
    const std::string text = every_ascii + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const auto parsed = parse_strict(json_quote(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->as_string(), text);
}

// Raw bytes and the text lossy_utf8 must turn them into.
struct Utf8Case {
    const char* label;
    std::string bytes;
    std::string lossy;
};

class LossyUtf8 : public testing::TestWithParam<Utf8Case> { };

// The encoded replacement character that lossy_utf8 inserts for each maximal invalid subpart.
const std::string fffd = "\xEF\xBF\xBD";

TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSequence)
{
    const auto& param = GetParam();
    EXPECT_EQ(lossy_utf8(param.bytes), param.lossy);
    // Valid input is exactly the input lossy_utf8 leaves unchanged, so is_valid_utf8 is checked
    // against that equality instead of a separate flag.
    EXPECT_EQ(is_valid_utf8(param.bytes), param.bytes == param.lossy);
}

// A well-formed but truncated prefix becomes one replacement. Bytes that can never begin or
// continue a valid sequence get one replacement each, so overlong_two_byte yields two and
// above_unicode yields four.
INSTANTIATE_TEST_SUITE_P(Json, LossyUtf8,
    testing::Values(Utf8Case { "ascii", "abc", "abc" }, Utf8Case { "empty", "", "" },
        Utf8Case { "nul_is_valid", "a\0b"s, "a\0b"s },
        Utf8Case { "all_lengths", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF" },
        Utf8Case { "lone_continuation",
            "a\x80"
            "b",
            "a" + fffd + "b" },
        Utf8Case { "truncated_two_byte_at_end", "a\xC3", "a" + fffd },
        Utf8Case { "truncated_three_byte", "\xE2\x82(", fffd + "(" },
        Utf8Case { "truncated_four_byte", "\xF0\x9F\x98", fffd },
        Utf8Case { "overlong_two_byte", "\xC0\xAF", fffd + fffd },
        Utf8Case { "overlong_three_byte", "\xE0\x80\x80", fffd + fffd + fffd },
        Utf8Case { "surrogate", "\xED\xA0\x80", fffd + fffd + fffd },
        Utf8Case { "above_unicode", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd },
        Utf8Case { "invalid_lead", "\xF5\xFF", fffd + fffd },
        // The example of the Unicode standard's chapter on conversion (U+FFFD substitution of maximal subparts).
        Utf8Case { "unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
            "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d" }),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane_desktop::platform::json
