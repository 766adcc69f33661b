#pragma once

#include "platform/fs/read_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_desktop::protocol {

// The app folder and the extra response headers of the app content scheme; read-only after setup.
struct Site {
    static constexpr std::string_view type_name = "quorvane_desktop::protocol::Site";
    std::filesystem::path root;
    std::vector<std::pair<std::string, std::string>> headers; // valid fields, ascending byte order of the names
};

// The request path of the built-in sign-in page, compared before any decoding.
inline constexpr std::string_view account_page_path = "/.shell/account.html";

// Maps a URL path, percent-encoded as it came, to a regular file under root, or none. The path's text alone
// decides that nothing outside root is named; symbolic links inside root are followed wherever they point.
std::optional<std::filesystem::path> resolve_site_file(const std::filesystem::path& root, std::string_view url_path);

// "quorvane://localhost/" resolved with a relative reference (a page path, optionally with "?" and a query), with
// the percent-encoding a URL parser applies. A reference with a scheme or a host of its own ends the process.
std::string start_url(std::string_view relative_reference);

// The Content-Type value for a served file, by the lower-cased extension of its name.
std::string_view content_type_for(const std::filesystem::path& file);

// The frame sources that every page of the scheme allows: the app's own pages, and the blob and data documents it makes
// itself, which keep this policy for their own frames. The engine checks it in the page before a frame navigates, so
// that an outside address never loads in a frame and never reaches the navigation rule, which cannot tell a frame from
// the main frame and would hand the address to the system browser.
inline constexpr std::string_view frame_policy = "frame-src 'self' blob: data:";

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A site file to send as the body, opened and not yet read; body is empty then.
    std::optional<platform::OpenedFile> file;
};

// The reply to one request of the app content scheme. uri_path is the URI's path, not decoded; query and
// fragment are not part of it.
Reply serve_app_request(
    const Site& site, std::string_view method, std::string_view uri_path, std::string_view builtin_account_page);

} // namespace quorvane_desktop::protocol
