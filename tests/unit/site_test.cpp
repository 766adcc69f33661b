/*
 * Tests the site module: resolve_site_file maps a URL path onto a regular file under a site
 * folder, content_type_for picks a media type from a file name, start_url builds an app-origin URL
 * from a reference, and serve_app_request builds a Reply with status, headers and either a text
 * body or an opened file. The SiteTree fixture builds one temporary site on disk for each test
 * suite that uses it. The resolver, reply and read-failure tests all read that tree, and some
 * tests add their own files to it. Most parameterised suites name each case by its label, so a
 * failure reports the case by name.
 */
#include "protocol/site.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::protocol {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

void write_file(const fs::path& file, std::string_view content)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A site folder with the shapes the resolver must tell apart, and a folder beside it that it must not reach
// by the text of a path.
class SiteTree : public testing::Test {
protected:
    // gtest calls this once for each test suite built on the fixture, so Resolve, Replies and the
    // SiteTree tests each get their own fresh folder in s_base. TearDownTestSuite removes that
    // folder when the suite ends.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so pattern then
        // holds the name of the folder it created.
        std::string pattern = (fs::temp_directory_path() / "qv-site-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        s_base = pattern;
        const fs::path root = s_base / "site";
        write_file(root / "index.html", "root index");
        write_file(root / "a.txt", "a");
        write_file(root / "sub/index.html", "sub index");
        write_file(root / "sub/page.js", "page");
        // A folder with no index.html, so the resolver must refuse it instead of serving the
        // folder.
        fs::create_directories(root / "empty");
        // A folder whose name ends like a page, so the resolver has to go by what is on disk and
        // not by the extension in the path.
        write_file(root / "x.html/index.html", "folder index");
        // Two names that differ only in their percent-decodable bytes: one holds a complete
        // two-byte UTF-8 sequence and the other holds only its first byte. Together they check
        // that escapes decode into raw bytes.
        write_file(root / "caf\xC3\xA9.txt", "cafe");
        write_file(root / "caf\xC3.txt", "not utf-8");
        write_file(root / "a+b.txt", "plus");
        write_file(root / "a b.txt", "blank");
        // "..." is an ordinary name, unlike "." and "..", and the three_dots_is_a_name case
        // expects it to be served.
        write_file(root / "...", "dots");
        // A real file at the same path as the built-in account page, so the Replies cases can show
        // when the built-in text wins and when this file is served.
        write_file(root / ".shell/account.html", "file account page");
        write_file(root / "UPPER.JS", "upper");
        write_file(root / "data.bcmap", "bcmap");
        write_file(root / "noext", "noext");
        // Lies beside the site folder. The traversal cases aim at it and must never reach it
        // through the text of the path.
        write_file(s_base / "outside/secret.txt", "secret");
        // The link_out_of_the_folder case expects this link to be served. Escapes are therefore
        // refused by the text of the path, not by where a link leads.
        fs::create_symlink(s_base / "outside/secret.txt", root / "link-out");
        fs::create_symlink(root / "missing", root / "broken");
        fs::create_symlink(root / "sub", root / "linkdir");
        // A named pipe exists but is not a regular file, so the pipe case expects the resolver to
        // refuse it.
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    }

    static void TearDownTestSuite()
    {
        // The error_code overloads do not throw. This matters because locked.txt exists only after
        // the non-root branch of ReadFailureIsServerError has run, and in other suites it is
        // absent.
        std::error_code ignored;
        fs::permissions(s_base / "site/locked.txt", fs::perms::owner_all, ignored);
        fs::remove_all(s_base, ignored);
    }

    static fs::path root() { return s_base / "site"; }

    // Static because the static SetUpTestSuite sets it. It is defined at namespace scope just
    // below.
    static fs::path s_base;
};

fs::path SiteTree::s_base;

struct ResolveCase {
    const char* label;
    std::string url_path;
    // An empty optional means the resolver must refuse the path and return nullopt.
    std::optional<std::string> file; // relative to the site folder
};

class Resolve : public SiteTree, public testing::WithParamInterface<ResolveCase> { };

TEST_P(Resolve, MapsTheUrlPathToARegularFile)
{
    const auto& param = GetParam();
    const auto resolved = resolve_site_file(root(), param.url_path);
    // The streamed message is evaluated only when the expectation fails, which happens only when
    // resolved holds a path, so *resolved never reads an empty optional.
    if (param.file)
        EXPECT_EQ(resolved, root() / *param.file);
    else
        EXPECT_EQ(resolved, std::nullopt) << *resolved;
}

// Each dot segment is refused, even when the result would stay inside the folder, except a "."
// that follows a name ("/sub/./page.js", "/a.txt/."). A slash alone is accepted in its encoded
// form %2F and is decoded into a separator, yet ".." hidden behind it is still refused.
// Backslashes, colons and NUL are refused raw or encoded. Malformed escapes are refused: a bare %,
// one digit, or non-hex digits. "+" stays a plus. Empty components and leading slashes collapse,
// and a folder maps to its index.html.
INSTANTIATE_TEST_SUITE_P(Site, Resolve,
    testing::Values(ResolveCase { "slash", "/", "index.html" }, ResolveCase { "empty", "", "index.html" },
        ResolveCase { "only_slashes", "///", "index.html" }, ResolveCase { "file", "/a.txt", "a.txt" },
        ResolveCase { "leading_slashes", "///a.txt", "a.txt" }, ResolveCase { "no_leading_slash", "a.txt", "a.txt" },
        ResolveCase { "folder_with_slash", "/sub/", "sub/index.html" },
        ResolveCase { "folder_without_slash", "/sub", "sub/index.html" },
        ResolveCase { "file_in_folder", "/sub/page.js", "sub/page.js" },
        ResolveCase { "empty_components", "/sub//page.js", "sub/page.js" },
        ResolveCase { "file_with_slash", "/a.txt/", std::nullopt },
        ResolveCase { "folder_without_index", "/empty", std::nullopt },
        ResolveCase { "folder_without_index_with_slash", "/empty/", std::nullopt },
        ResolveCase { "folder_named_like_a_page", "/x.html", "x.html/index.html" },
        ResolveCase { "missing", "/missing.txt", std::nullopt },
        ResolveCase { "parent", "/sub/../a.txt", std::nullopt },
        ResolveCase { "parent_at_start", "/../site/a.txt", std::nullopt },
        ResolveCase { "parent_only", "/..", std::nullopt },
        ResolveCase { "parent_encoded", "/%2e%2e/outside/secret.txt", std::nullopt },
        ResolveCase { "parent_encoded_upper", "/sub/%2E%2E/a.txt", std::nullopt },
        ResolveCase { "parent_behind_encoded_slash", "/sub%2F..%2Fa.txt", std::nullopt },
        ResolveCase { "encoded_slash", "/sub%2Fpage.js", "sub/page.js" },
        ResolveCase { "encoded_leading_slash", "/%2Fa.txt", "a.txt" },
        ResolveCase { "dot_between", "/sub/./page.js", "sub/page.js" },
        ResolveCase { "dot_first", "/./a.txt", std::nullopt },
        ResolveCase { "dot_first_encoded", "/%2e/a.txt", std::nullopt },
        ResolveCase { "dot_at_end_of_folder", "/sub/.", "sub/index.html" },
        ResolveCase { "dot_at_end_of_file", "/a.txt/.", "a.txt" },
        ResolveCase { "three_dots_is_a_name", "/...", "..." },
        ResolveCase { "hidden_folder", "/.shell/account.html", ".shell/account.html" },
        ResolveCase { "backslash", "/sub\\page.js", std::nullopt },
        ResolveCase { "backslash_encoded", "/sub%5Cpage.js", std::nullopt },
        ResolveCase { "colon", "/a:b", std::nullopt }, ResolveCase { "colon_encoded", "/a%3Ab", std::nullopt },
        ResolveCase { "nul_encoded", "/a.txt%00", std::nullopt },
        ResolveCase { "percent_at_end", "/a.txt%", std::nullopt },
        ResolveCase { "percent_with_one_digit", "/a.txt%2", std::nullopt },
        ResolveCase { "percent_with_no_hex", "/a%zz.txt", std::nullopt },
        ResolveCase { "percent_with_one_hex", "/a%2g.txt", std::nullopt },
        ResolveCase { "two_byte_utf8", "/caf%C3%A9.txt", "caf\xC3\xA9.txt" },
        ResolveCase { "two_byte_utf8_lower_hex", "/caf%c3%a9.txt", "caf\xC3\xA9.txt" },
        ResolveCase { "two_byte_utf8_raw", "/caf\xC3\xA9.txt", "caf\xC3\xA9.txt" },
        ResolveCase { "first_of_two_bytes", "/caf%C3.txt", std::nullopt },
        ResolveCase { "plus_is_plus", "/a+b.txt", "a+b.txt" }, ResolveCase { "encoded_blank", "/a%20b.txt", "a b.txt" },
        ResolveCase { "link_out_of_the_folder", "/link-out", "link-out" },
        ResolveCase { "broken_link", "/broken", std::nullopt },
        ResolveCase { "link_to_folder", "/linkdir", "linkdir/index.html" },
        ResolveCase { "pipe", "/fifo", std::nullopt }),
    [](const auto& info) { return std::string(info.param.label); });

// A relative root, the empty one included, is taken from the working folder.
TEST_F(SiteTree, RelativeRoots)
{
    // The previous working folder is saved so it can be restored afterwards, because later tests
    // build absolute paths from s_base.
    const fs::path previous = fs::current_path();
    fs::current_path(s_base);
    // With s_base as the working folder, the relative root "site" resolves /sub/ to
    // "site/sub/index.html", which stays relative instead of being made absolute.
    const auto relative = resolve_site_file("site", "/sub/");
    fs::current_path(root());
    // An empty root is read as the working folder itself, here the site folder, giving plain
    // "index.html".
    const auto empty = resolve_site_file("", "/");
    // The folder is restored before the expectations, so it is back in place even when a
    // comparison fails.
    fs::current_path(previous);
    EXPECT_EQ(relative, fs::path("site/sub/index.html"));
    EXPECT_EQ(empty, fs::path("index.html"));
}

struct ContentTypeCase {
    const char* file;
    const char* type;
};

class ContentTypes : public testing::TestWithParam<ContentTypeCase> { };

// The expected type is matched in full, including any "; charset=utf-8" suffix. The file name is
// streamed into the message because these cases are named only by index.
TEST_P(ContentTypes, ByLowerCasedExtension)
{
    EXPECT_EQ(content_type_for(GetParam().file), GetParam().type) << GetParam().file;
}

// Only the last component's final extension counts, matched without regard to case. So "a.js.map"
// is JSON, "A.JS" and "a.Mjs" are scripts, and "page.js/noext" has no extension. A name that is
// only a leading dot plus letters, such as ".js", has no extension, while ".hidden.css" and "..js"
// have one. Unknown or empty extensions (jpe, woff3, bcmap, "a.") fall back to
// application/octet-stream. Cases are named case_N because file names are not valid test names.
INSTANTIATE_TEST_SUITE_P(Site, ContentTypes,
    testing::Values(ContentTypeCase { "a.js", "text/javascript; charset=utf-8" },
        ContentTypeCase { "A.JS", "text/javascript; charset=utf-8" },
        ContentTypeCase { "a.Mjs", "text/javascript; charset=utf-8" },
        ContentTypeCase { "a.cjs", "text/javascript; charset=utf-8" },
        ContentTypeCase { "README.md", "text/plain; charset=utf-8" },
        ContentTypeCase { "a.txt", "text/plain; charset=utf-8" },
        ContentTypeCase { "a.htm", "text/html; charset=utf-8" },
        ContentTypeCase { "dir/a.HTML", "text/html; charset=utf-8" },
        ContentTypeCase { "a.css", "text/css; charset=utf-8" },
        ContentTypeCase { "a.json", "application/json; charset=utf-8" },
        ContentTypeCase { "a.js.map", "application/json; charset=utf-8" }, ContentTypeCase { "a.svg", "image/svg+xml" },
        ContentTypeCase { "a.png", "image/png" }, ContentTypeCase { "a.jpg", "image/jpeg" },
        ContentTypeCase { "a.JPEG", "image/jpeg" }, ContentTypeCase { "a.jpe", "application/octet-stream" },
        ContentTypeCase { "a.gif", "image/gif" }, ContentTypeCase { "a.webp", "image/webp" },
        ContentTypeCase { "favicon.ico", "image/x-icon" }, ContentTypeCase { "a.ttf", "font/ttf" },
        ContentTypeCase { "a.otf", "font/otf" }, ContentTypeCase { "a.woff", "font/woff" },
        ContentTypeCase { "a.woff2", "font/woff2" }, ContentTypeCase { "a.woff3", "application/octet-stream" },
        ContentTypeCase { "a.wasm", "application/wasm" }, ContentTypeCase { "a.xml", "application/xml" },
        ContentTypeCase { "a.xsd", "application/xml" }, ContentTypeCase { "a.pdf", "application/pdf" },
        ContentTypeCase { "a.zip", "application/zip" }, ContentTypeCase { "a.bcmap", "application/octet-stream" },
        ContentTypeCase { "a.pfb", "application/octet-stream" },
        ContentTypeCase { "a.icc", "application/octet-stream" }, ContentTypeCase { "a.ht", "application/octet-stream" },
        ContentTypeCase { "Makefile", "application/octet-stream" },
        ContentTypeCase { ".js", "application/octet-stream" },
        ContentTypeCase { ".hidden.css", "text/css; charset=utf-8" },
        ContentTypeCase { "..js", "text/javascript; charset=utf-8" },
        ContentTypeCase { "a.", "application/octet-stream" },
        ContentTypeCase { "page.js/noext", "application/octet-stream" }),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

struct StartUrlCase {
    const char* label;
    std::string reference;
    std::string url;
};

class StartUrl : public testing::TestWithParam<StartUrlCase> { };

TEST_P(StartUrl, ResolvesAgainstTheAppOrigin)
{
    EXPECT_EQ(start_url(GetParam().reference), GetParam().url);
}

// Blanks, quotes and angle brackets are percent-encoded in both the path and the query. The path
// also encodes backtick and braces, which the query keeps. Non-ASCII and control bytes are encoded
// everywhere, existing escapes and backslashes are kept, and the fragment is encoded too. Dot
// segments are removed from the path, even when encoded, and cannot climb above the root
// ("../../x" gives /x). They are left alone after the "?". Outer blanks and control bytes are
// trimmed, and tabs and line breaks inside are dropped.
INSTANTIATE_TEST_SUITE_P(Site, StartUrl,
    testing::Values(StartUrlCase { "main_page", "index.html", "quorvane://localhost/index.html" },
        StartUrlCase { "account_page", ".shell/account.html", "quorvane://localhost/.shell/account.html" },
        StartUrlCase {
            "app_window", "apps/draw/index.html?file=a", "quorvane://localhost/apps/draw/index.html?file=a" },
        StartUrlCase { "blank_in_query", "apps/draw/index.html?q=a b&r=1",
            "quorvane://localhost/apps/draw/index.html?q=a%20b&r=1" },
        StartUrlCase { "query_set", "a?\"<>'`{}?^|", "quorvane://localhost/a?%22%3C%3E'`{}?^|" },
        StartUrlCase { "query_non_ascii_and_controls", "a?\xC3\xA9\x01\x7F", "quorvane://localhost/a?%C3%A9%01%7F" },
        StartUrlCase { "path_set", "a b/\"<>`{}|^'", "quorvane://localhost/a%20b/%22%3C%3E%60%7B%7D|^'" },
        StartUrlCase {
            "path_non_ascii", "apps/caf\xC3\xA9/index.html", "quorvane://localhost/apps/caf%C3%A9/index.html" },
        StartUrlCase { "escapes_kept", "a%20b?c%41", "quorvane://localhost/a%20b?c%41" },
        StartUrlCase { "backslash_kept", "a\\b", "quorvane://localhost/a\\b" },
        StartUrlCase { "fragment", "index.html?q#a b`", "quorvane://localhost/index.html?q#a%20b%60" },
        StartUrlCase { "empty", "", "quorvane://localhost/" },
        StartUrlCase { "query_only", "?q=1", "quorvane://localhost/?q=1" },
        StartUrlCase { "empty_query", "index.html?", "quorvane://localhost/index.html?" },
        StartUrlCase { "dot_segments", "a/./b/../c", "quorvane://localhost/a/c" },
        StartUrlCase { "encoded_dot_segments", "a/%2E/b/%2e./c/d/.%2e/e/%2E%2e/f", "quorvane://localhost/a/c/f" },
        StartUrlCase { "parent_above_root", "../../x", "quorvane://localhost/x" },
        StartUrlCase { "trailing_parent", "a/b/..", "quorvane://localhost/a/" },
        StartUrlCase { "trailing_dot", "a/.", "quorvane://localhost/a/" },
        StartUrlCase { "trailing_slash", "apps/", "quorvane://localhost/apps/" },
        StartUrlCase { "question_mark_in_query_not_path", "a?b/../c", "quorvane://localhost/a?b/../c" },
        StartUrlCase { "outer_blanks_trimmed", " \x01index.html?q=a \t", "quorvane://localhost/index.html?q=a" },
        StartUrlCase { "tabs_and_breaks_dropped", "in\tdex\n.ht\rml", "quorvane://localhost/index.html" },
        StartUrlCase { "path_absolute", "/index.html", "quorvane://localhost/index.html" },
        StartUrlCase { "colon_after_slash", "apps/a:b/index.html", "quorvane://localhost/apps/a:b/index.html" }),
    [](const auto& info) { return std::string(info.param.label); });

// A reference that carries its own scheme ("a:b") or host ("//...") ends the process with a
// message containing "start url". A colon after a slash, as in the colon_after_slash case, is only
// part of the path.
TEST(SiteDeathTest, StartUrlRefusesAReferenceWithItsOwnSchemeOrHost)
{
    EXPECT_DEATH(start_url("https://example.com/"), "start url");
    EXPECT_DEATH(start_url("a:b"), "start url");
    EXPECT_DEATH(start_url("//example.com/index.html"), "start url");
}

// Passed as the built-in account page body. The built-in cases expect exactly this text back.
constexpr std::string_view account_page = "<!doctype html>built-in";

struct ReplyCase {
    const char* label;
    const char* method;
    std::string uri_path;
    int status;
    Headers added; // after the Site headers
    std::string body;
};

// The Site's own headers. Every reply, including 404 and 500, starts with them in this order, and
// a later Content-Type from the file is appended after them rather than merged.
const Headers site_fields
    = { { "Cache-Control", "max-age=60" }, { "Content-Type", "text/x-site" }, { "X-Frame-Options", "DENY" } };

// The headers a served file adds after the Site's: its content type, no sniffing, revalidation on
// every use, and the frame policy from the site module.
Headers file_fields(std::string type)
{
    return { { "Content-Type", std::move(type) }, { "X-Content-Type-Options", "nosniff" },
        { "Cache-Control", "no-cache" }, { "Content-Security-Policy", std::string(frame_policy) } };
}

// The built-in page carries only its type and the frame policy, without the nosniff and
// Cache-Control fields that files get.
const Headers built_in_fields
    = { { "Content-Type", "text/html; charset=utf-8" }, { "Content-Security-Policy", std::string(frame_policy) } };

const Headers not_found_fields = { { "Content-Type", "text/plain; charset=utf-8" } };

// What the page receives as the body: the text itself, or the opened file read from its start.
std::string served_body(const Reply& reply)
{
    if (!reply.file)
        return reply.body;
    // When a file is handed over, the reply text must be empty. The content comes only from the
    // descriptor.
    EXPECT_TRUE(reply.body.empty());
    std::string content(reply.file->size, '\0');
    // pread at offset 0 reads exactly size bytes without moving the descriptor's offset. A short
    // read shows up as a mismatched count.
    EXPECT_EQ(::pread(reply.file->fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    return content;
}

class Replies : public SiteTree, public testing::WithParamInterface<ReplyCase> { };

TEST_P(Replies, FollowTheReplyRule)
{
    const auto& param = GetParam();
    const Site site { root(), site_fields };
    const Reply reply = serve_app_request(site, param.method, param.uri_path, account_page);
    // The expected headers are the Site headers followed by the case's own, in that order.
    Headers expected = site_fields;
    expected.insert(expected.end(), param.added.begin(), param.added.end());
    EXPECT_EQ(reply.status, param.status);
    EXPECT_EQ(reply.headers, expected);
    EXPECT_EQ(served_body(reply), param.body);
    // A HEAD request keeps no file open and reads nothing.
    if (std::string_view(param.method) == "HEAD") {
        // A HEAD reply must leave no descriptor open, even for a file that exists.
        EXPECT_FALSE(reply.file.has_value());
    }
}

// A site file is handed over opened, not read: however large it is, the reply holds only its descriptor, and an
// empty file or one that reports no size is read at once.
TEST_F(SiteTree, FilesAreSentOpenedNotRead)
{
    // A Site with no headers of its own, so only the file's headers appear.
    const Site site { root(), {} };
    // The size is checked exactly: 3 * 1024 * 1024 + 7 = 3145735 bytes must equal the reported
    // size.
    const std::string large(3 * 1024 * 1024 + 7, 'x');
    write_file(root() / "large.bin", large);
    write_file(root() / "nothing.txt", "");

    const Reply big = serve_app_request(site, "GET", "/large.bin", account_page);
    ASSERT_TRUE(big.file.has_value());
    EXPECT_EQ(big.file->size, large.size());
    // An offset still at 0 shows that nothing was read from the descriptor before it was handed
    // over.
    EXPECT_EQ(::lseek(big.file->fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(served_body(big), large);

    const Reply empty = serve_app_request(site, "GET", "/nothing.txt", account_page);
    EXPECT_EQ(empty.status, 200);
    // An empty file needs no descriptor: the reply is 200 with an empty text body.
    EXPECT_FALSE(empty.file.has_value());
    EXPECT_EQ(empty.body, "");
    // /proc/self/status is a regular file whose stat size is 0 although reading it yields text.
    // That is the case of a file that reports no size.
    if (fs::is_regular_file("/proc/self/status")) {
        // create_symlink throws if the name already exists, so any earlier status.txt is removed
        // first.
        fs::remove(root() / "status.txt");
        fs::create_symlink("/proc/self/status", root() / "status.txt");
        const Reply sizeless = serve_app_request(site, "GET", "/status.txt", account_page);
        EXPECT_FALSE(sizeless.file.has_value());
        // The body was read at once from the file, so it holds the process's status text with its
        // "Name:" field.
        EXPECT_NE(sizeless.body.find("Name:"), std::string::npos);
    }
}

// Only the exact method "HEAD" drops a file's body; "head", POST and OPTIONS are served like GET.
// The built-in page is matched on the raw path text. An encoded dot, another case or a doubled
// slash falls through to the real file under .shell. A HEAD of the built-in page still carries its
// text. A refused path and a missing file both give a 404 with "Not found".
INSTANTIATE_TEST_SUITE_P(Site, Replies,
    testing::Values(ReplyCase { "index", "GET", "/", 200, file_fields("text/html; charset=utf-8"), "root index" },
        ReplyCase { "empty_path", "GET", "", 200, file_fields("text/html; charset=utf-8"), "root index" },
        ReplyCase { "script", "GET", "/sub/page.js", 200, file_fields("text/javascript; charset=utf-8"), "page" },
        ReplyCase {
            "upper_case_extension", "GET", "/UPPER.JS", 200, file_fields("text/javascript; charset=utf-8"), "upper" },
        ReplyCase { "octet_stream", "GET", "/data.bcmap", 200, file_fields("application/octet-stream"), "bcmap" },
        ReplyCase { "no_extension", "GET", "/noext", 200, file_fields("application/octet-stream"), "noext" },
        ReplyCase { "head_of_file", "HEAD", "/a.txt", 200, file_fields("text/plain; charset=utf-8"), "" },
        ReplyCase { "post_is_get", "POST", "/a.txt", 200, file_fields("text/plain; charset=utf-8"), "a" },
        ReplyCase { "other_method", "OPTIONS", "/a.txt", 200, file_fields("text/plain; charset=utf-8"), "a" },
        ReplyCase {
            "lower_case_head_is_no_head", "head", "/a.txt", 200, file_fields("text/plain; charset=utf-8"), "a" },
        ReplyCase { "missing", "GET", "/missing.txt", 404, not_found_fields, "Not found" },
        ReplyCase { "head_of_missing", "HEAD", "/missing.txt", 404, not_found_fields, "Not found" },
        ReplyCase { "refused_path", "GET", "/../outside/secret.txt", 404, not_found_fields, "Not found" },
        ReplyCase { "built_in_page", "GET", "/.shell/account.html", 200, built_in_fields, std::string(account_page) },
        ReplyCase {
            "head_of_built_in_page", "HEAD", "/.shell/account.html", 200, built_in_fields, std::string(account_page) },
        ReplyCase { "built_in_path_encoded_is_a_file", "GET", "/.shell/account%2Ehtml", 200,
            file_fields("text/html; charset=utf-8"), "file account page" },
        ReplyCase {
            "built_in_path_is_case_sensitive", "GET", "/.shell/Account.html", 404, not_found_fields, "Not found" },
        ReplyCase { "built_in_path_needs_one_slash", "GET", "//.shell/account.html", 200,
            file_fields("text/html; charset=utf-8"), "file account page" }),
    [](const auto& info) { return std::string(info.param.label); });

// A failed read must give 500 with only the Site headers. Reading this process's memory file from its start
// fails (the first page is never mapped) although the file is regular, which works for any user; a file
// without read permission also stops readers other than root.
TEST_F(SiteTree, ReadFailureIsServerError)
{
    const Site site { root(), site_fields };
    std::vector<std::string> paths;
    // /proc/self/mem is regular, and the resolver follows links to it, but reading it from offset
    // 0 fails.
    if (fs::is_regular_file("/proc/self/mem")) {
        fs::create_symlink("/proc/self/mem", root() / "memory");
        paths.emplace_back("/memory");
    }
    // Root reads any file despite its permissions, so the locked file makes a read fail only for
    // other users.
    if (::geteuid() != 0) {
        write_file(root() / "locked.txt", "locked");
        fs::permissions(root() / "locked.txt", fs::perms::none);
        paths.emplace_back("/locked.txt");
    }
    // Neither method of making a read fail is available here, so there is nothing to test.
    if (paths.empty())
        GTEST_SKIP() << "no way to make a read fail here";
    for (const auto& path : paths) {
        // HEAD must fail the same way as GET, so the failure shows in the status even when no body
        // would be sent.
        for (const char* method : { "GET", "HEAD" }) {
            const Reply reply = serve_app_request(site, method, path, account_page);
            EXPECT_EQ(reply.status, 500) << path;
            // A failed read adds none of the file's headers and returns no body or descriptor.
            EXPECT_EQ(reply.headers, site_fields) << path;
            EXPECT_EQ(reply.body, "") << path;
            EXPECT_FALSE(reply.file.has_value()) << path;
        }
    }
}

} // namespace
} // namespace quorvane_desktop::protocol
