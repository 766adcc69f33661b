/*
 * Serves the app content scheme from a folder, and builds the scheme's start URL from a relative
 * reference. serve_app_request answers the built-in account page path itself. Any other raw URI
 * path goes through resolve_site_file, which percent-decodes it, refuses every ".." component, a
 * leading "." component and a few unsafe characters, and serves index.html for folders. A found
 * file gets a Content-Type from the extension table and is either read whole into the body or
 * handed over still open. start_url resolves a reference against the scheme's root much as a URL
 * parser would: it trims controls, splits off the fragment and then the query, collapses dot
 * segments, and percent-encodes each part with its own set.
 */
#include "protocol/site.h"

#include "platform/base/ascii.h"
#include "platform/base/percent.h"
#include "platform/fs/read_file.h"
#include "platform/json/json.h"
#include "platform/threads/main_thread.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::protocol {

namespace fs = std::filesystem;

namespace {

// True only for a run of an ASCII letter followed by letters, digits, "+", "-" or ".", ended by
// ":". For example "a+b:x" is true, "1a:x" is false and "abc" is false because no colon follows.
bool begins_with_scheme(std::string_view text)
{
    if (text.empty() || !platform::is_ascii_alpha(text[0]))
        return false;
    std::size_t at = 1;
    while (at < text.size()
        && (platform::is_ascii_alphanumeric(text[at]) || text[at] == '+' || text[at] == '-' || text[at] == '.'))
        ++at;
    return at < text.size() && text[at] == ':';
}

// The URL parser's percent-encode sets beyond C0 controls, DEL and non-ASCII, which every set holds.
constexpr std::string_view path_set = " \"#<>?`{}";
// Unlike the path set, "?", "`", "{" and "}" stay literal here, so a "?" inside the query is kept
// as written.
constexpr std::string_view query_set = " \"#<>";
constexpr std::string_view fragment_set = " \"<>`";

// Appends text to out byte by byte, writing each control byte, each byte at or above 0x7F, and
// each byte in set as "%" plus two upper-case hex digits. A space becomes "%20", and each byte of
// a multi-byte UTF-8 character is escaped on its own, so "é" becomes "%C3%A9".
void percent_encode(std::string& out, std::string_view text, std::string_view set)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || set.find(c) != std::string_view::npos) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || segment == "%2e" || segment == "%2E";
}

// The 2 to 6 length bounds cover ".." up to "%2e%2e". Each spelling of a first dot is tried, and
// the rest must be a single dot, so ".%2E" and "%2e." also match.
bool is_double_dot(std::string_view segment)
{
    if (segment.size() < 2 || segment.size() > 6)
        return false;
    for (const std::string_view first : { ".", "%2e", "%2E" }) {
        if (segment.starts_with(first) && is_single_dot(segment.substr(first.size())))
            return true;
    }
    return false;
}

// Marked noreturn, so start_url treats the call as the end of that path.
[[noreturn]] void impossible_start_url()
{
    platform::fatal("start url");
}

struct ContentType {
    std::string_view extension;
    std::string_view value;
};

// Looked up by exact match on the lower-cased extension, first row first. Text types carry
// charset=utf-8.
constexpr std::array content_types {
    ContentType { "js", "text/javascript; charset=utf-8" },
    ContentType { "mjs", "text/javascript; charset=utf-8" },
    ContentType { "cjs", "text/javascript; charset=utf-8" },
    ContentType { "md", "text/plain; charset=utf-8" },
    ContentType { "txt", "text/plain; charset=utf-8" },
    ContentType { "htm", "text/html; charset=utf-8" },
    ContentType { "html", "text/html; charset=utf-8" },
    ContentType { "css", "text/css; charset=utf-8" },
    ContentType { "json", "application/json; charset=utf-8" },
    ContentType { "map", "application/json; charset=utf-8" },
    ContentType { "svg", "image/svg+xml" },
    ContentType { "png", "image/png" },
    ContentType { "jpg", "image/jpeg" },
    ContentType { "jpeg", "image/jpeg" },
    ContentType { "gif", "image/gif" },
    ContentType { "webp", "image/webp" },
    ContentType { "ico", "image/x-icon" },
    ContentType { "ttf", "font/ttf" },
    ContentType { "otf", "font/otf" },
    ContentType { "woff", "font/woff" },
    ContentType { "woff2", "font/woff2" },
    ContentType { "wasm", "application/wasm" },
    ContentType { "xml", "application/xml" },
    ContentType { "xsd", "application/xml" },
    ContentType { "pdf", "application/pdf" },
    ContentType { "zip", "application/zip" },
};

} // namespace

std::optional<fs::path> resolve_site_file(const fs::path& root, std::string_view url_path)
{
    // Every "%" must begin a complete escape of two hexadecimal digits; anything else refuses the whole path.
    const auto decoded = platform::percent_decode(url_path);
    // A malformed escape or decoded bytes that are not UTF-8 refuse the request outright.
    if (!decoded || !platform::is_valid_utf8(*decoded))
        return std::nullopt;

    // Strips every leading slash. For an all-slash path find_first_not_of gives npos, and the min
    // clamps it to the size so substr yields "". So "///a" becomes "a".
    std::string text = decoded->substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
    // A folder-style path gets its index: "" or "//" becomes "index.html", and "docs/" becomes
    // "docs/index.html".
    if (text.empty() || text.ends_with('/'))
        text += "index.html";
    // The explicit length 3 keeps the embedded NUL in the set, so a backslash, colon or NUL
    // anywhere refuses the path.
    if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
        return std::nullopt;

    fs::path file = root;
    std::string_view rest = text;
    // Checks components after decoding, so "%2e%2e" is refused as "..". "." is refused only as the
    // first component, and empty components are skipped. For example "a//./b" maps to root/a/b,
    // while "./a" and "a/../b" are refused.
    for (bool first = true; !rest.empty(); first = false) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component == ".." || (first && component == "."))
            return std::nullopt;
        if (!component.empty() && component != ".")
            file /= component;
    }

    // The error_code overloads return false for a missing or unreadable path instead of throwing.
    std::error_code error;
    // A folder named without a trailing slash still serves its index.html. If that index is not a
    // regular file, the next check refuses it.
    if (fs::is_directory(file, error))
        file /= "index.html";
    if (!fs::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

std::string start_url(std::string_view relative_reference)
{
    // The parser first drops leading and trailing C0 controls and blanks, then every tab and line break.
    std::string input;
    {
        const std::string text = platform::lossy_utf8(relative_reference);
        std::size_t begin = 0;
        std::size_t end = text.size();
        // Bytes up to 0x20 are trimmed from both ends, and tabs and line breaks inside are
        // dropped.
        while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
            ++begin;
        while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
            --end;
        for (std::size_t at = begin; at < end; ++at) {
            if (text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
                input += text[at];
        }
    }
    // A scheme ("x:") or a host ("//") would leave the app's origin, so the process ends instead.
    if (begins_with_scheme(input) || input.starts_with("//"))
        impossible_start_url();

    std::string_view rest = input;
    std::optional<std::string_view> fragment;
    // The fragment is split off first, at the first "#", and the query at the first "?" of what
    // remains. So "a?b#c?d" gives path "a", query "b" and fragment "c?d".
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }

    // An empty path keeps the base's path "/"; any other replaces its last (empty) segment, and a leading "/"
    // starts from the host.
    std::vector<std::string> segments;
    if (rest.empty()) {
        segments.emplace_back();
    } else {
        // Against the base path "/", a leading slash resolves the same as none, so it is simply
        // dropped.
        if (rest.starts_with('/'))
            rest.remove_prefix(1);
        // Segments are encoded before the dot tests, so "%2E" counts as a dot. ".." pops a segment
        // if one exists, and a final "." or ".." leaves an empty segment so the URL ends in "/".
        // For example "a/b/../c" gives "/a/c", "a/.." gives "/", and "../x" gives "/x".
        for (bool last = false; !last;) {
            const std::size_t slash = rest.find('/');
            last = slash == std::string_view::npos;
            std::string segment;
            percent_encode(segment, rest.substr(0, slash), path_set);
            rest = last ? std::string_view() : rest.substr(slash + 1);
            if (is_double_dot(segment)) {
                if (!segments.empty())
                    segments.pop_back();
                if (last)
                    segments.emplace_back();
            } else if (!is_single_dot(segment)) {
                segments.push_back(std::move(segment));
            } else if (last) {
                segments.emplace_back();
            }
        }
    }

    std::string url = "quorvane://localhost";
    // Each segment is prefixed with "/", so the single empty segment of an empty path yields the
    // root with its trailing slash.
    for (const std::string& segment : segments)
        url += "/" + segment;
    // A present but empty query or fragment still writes its "?" or "#".
    if (query) {
        url += '?';
        percent_encode(url, *query, query_set);
    }
    if (fragment) {
        url += '#';
        percent_encode(url, *fragment, fragment_set);
    }
    return url;
}

std::string_view content_type_for(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 is no extension, so ".env" is served as octet-stream. Only the text
    // after the last dot counts, so "a.tar.gz" looks up "gz", and "INDEX.HTML" finds html.
    if (dot != std::string::npos && dot != 0) {
        const std::string extension = platform::to_ascii_lower(name.substr(dot + 1));
        for (const auto& row : content_types) {
            if (row.extension == extension)
                return row.value;
        }
    }
    return "application/octet-stream";
}

Reply serve_app_request(
    const Site& site, std::string_view method, std::string_view uri_path, std::string_view builtin_account_page)
{
    Reply reply;
    // The site's headers come first, and every reply appends its own after them, including the 404
    // and 500 replies.
    reply.headers = site.headers;
    const std::string_view path = uri_path.empty() ? "/" : uri_path;

    // Compared before decoding, so "/.shell/account%2Ehtml" goes to the folder lookup instead.
    if (path == account_page_path) {
        reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        reply.headers.emplace_back("Content-Security-Policy", frame_policy);
        reply.body = builtin_account_page;
        return reply;
    }

    const auto file = resolve_site_file(site.root, path);
    if (!file) {
        reply.status = 404;
        reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        reply.body = "Not found";
        return reply;
    }

    auto opened = platform::open_regular_file(*file);
    // A file that reports no size (those of /proc among them) may still hold something, and may fail to be read;
    // it is read here, whole, so that such a failure is still a 500. Any other file is sent as it is read, and a
    // HEAD request reads nothing of it.
    std::optional<std::string> content;
    if (opened && opened->size == 0)
        content = platform::read_opened_file(*opened);
    // A failed open, or a failed read of a zero-size file, gives 500 with only the site's headers
    // and no body.
    if (!opened || (opened->size == 0 && !content)) {
        reply.status = 500;
        return reply;
    }
    reply.headers.emplace_back("Content-Type", content_type_for(*file));
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.headers.emplace_back("Content-Security-Policy", frame_policy);
    // HEAD gets the full headers, but neither a body nor the open file, which is closed when
    // opened goes out of scope.
    if (method == "HEAD")
        return reply;
    if (content)
        reply.body = std::move(*content);
    else
        reply.file = std::move(opened);
    return reply;
}

} // namespace quorvane_desktop::protocol
