/*
 * Tests the small byte-level helpers: ASCII-only case changes and comparisons, digit and letter
 * classes, finding a header by name, and writing fully to a file descriptor. The ASCII helpers act
 * only on the bytes of A to Z and a to z, so bytes above 127 pass through unchanged under any
 * locale. The write helpers return 0 or an errno value and are checked on a memory file before and
 * after it is sealed.
 */
#include "platform/base/ascii.h"
#include "platform/base/memfd.h"
#include "platform/base/unique_fd.h"
#include "platform/net/http_header.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::platform {
namespace {

// Each case holds two texts and whether they compare equal ignoring ASCII case.
TEST(AsciiText, ChangesAndComparesTheTwentySixLettersOnly)
{
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        { "Content-Type", "content-type", true },
        { "CONTENT-TYPE", "Content-Type", true },
        { "Content-Type", "Content-Typ", false },
        { "Content-Type", "Content_Type", false },
        // Latin-1 and UTF-8 letters are bytes like any other, whatever the locale would make of them.
        { "\xC4", "\xE4", false },
        { "\xC3\x84", "\xC3\xA4", false },
        // '@' and '`' sit next to the letters' ranges.
        { "@", "`", false },
        { "", "", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;

    EXPECT_EQ(to_ascii_upper("delete \xC3\xA4 [z]"), "DELETE \xC3\xA4 [Z]");
    EXPECT_EQ(to_ascii_lower("Example.COM:80 \xC3\x84"), "example.com:80 \xC3\x84");
    // The match ignores case, so "%2E%2e" in the text matches "%2e%2e".
    EXPECT_TRUE(contains_ignoring_ascii_case("/api/%2E%2e/x", "%2e%2e"));
    EXPECT_FALSE(contains_ignoring_ascii_case("/api/%2E/x", "%2e%2e"));
    // An empty needle is found in any text.
    EXPECT_TRUE(contains_ignoring_ascii_case("anything", ""));
}

// The cases sit on both sides of each range: '/' and ':' around the digits, '@' and '[' around the
// capitals, '`' and '{' around the small letters. Where char is signed, bytes above 0x7F are
// negative, so the printed int(c.c) shows them below zero.
TEST(AsciiText, TellsDigitsAndLettersAtTheEdgesOfTheirRanges)
{
    struct Case {
        char c;
        bool digit;
        bool alpha;
    } cases[] = {
        { '0', true, false },
        { '9', true, false },
        { '/', false, false },
        { ':', false, false },
        { 'a', false, true },
        { 'z', false, true },
        { 'A', false, true },
        { 'Z', false, true },
        { '@', false, false },
        { '[', false, false },
        { '`', false, false },
        { '{', false, false },
        { '-', false, false },
        { '\0', false, false },
        // Bytes above ASCII are no digits or letters, whatever a locale would make of them.
        { '\xB2', false, false },
        { '\xC4', false, false },
        { '\xE4', false, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ascii_digit(c.c), c.digit) << int(c.c);
        EXPECT_EQ(is_ascii_alpha(c.c), c.alpha) << int(c.c);
        EXPECT_EQ(is_ascii_alphanumeric(c.c), c.digit || c.alpha) << int(c.c);
    }
}

TEST(AsciiText, AHeaderIsFoundByItsFirstNameInAnyCase)
{
    const std::vector<HttpHeader> headers { { "X-One", "1" }, { "content-type", "text/plain" },
        { "Content-Type", "application/json" } };
    // Two headers match in different cases; the first one in list order is returned.
    const HttpHeader* found = header_named(headers, "CONTENT-TYPE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, "text/plain");
    EXPECT_EQ(header_named(headers, "X-Two"), nullptr);
    EXPECT_EQ(header_named({}, "X-One"), nullptr);
}

// write_all and write_all_at return 0 on success and the errno of the failure otherwise.
TEST(WriteAll, WritesEverythingWhereAskedAndSaysWhyItCannot)
{
    auto file = sized_memfd("test", 0);
    ASSERT_TRUE(file);
    const int fd = file->get();
    ASSERT_EQ(write_all(fd, "abc", 3), 0);
    // At an offset past the end, the gap reads as zeros and the descriptor's own offset stays after "abc".
    ASSERT_EQ(write_all_at(fd, "XY", 2, 6), 0);
    // write_all_at writes at an offset without moving the descriptor's own offset, which stays at
    // 3 after "abc".
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
    std::string read(8, '?');
    ASSERT_TRUE(read_exactly(fd, read.data(), read.size()));
    EXPECT_EQ(read, std::string("abc\0\0\0XY", 8));

    ASSERT_TRUE(seal_memfd(fd));
    // After sealing, any write fails with EPERM.
    EXPECT_EQ(write_all(fd, "d", 1), EPERM);
    EXPECT_EQ(write_all_at(fd, "d", 1, 0), EPERM);
    // A write of zero bytes succeeds even on a sealed file, since there is nothing to write.
    EXPECT_EQ(write_all(fd, "", 0), 0);
}

} // namespace
} // namespace quorvane_desktop::platform
