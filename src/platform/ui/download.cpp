/*
 * Wraps a pending download decision. It holds either a WebKit download waiting for a destination
 * or a save callback, and answers it once through accept or refuse. Suggested names are first
 * reduced to a plain file name. A request dropped unanswered cancels its download through the
 * destructor.
 */
#include "platform/ui/download.h"

#include <glib.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::platform {

// Keeps only what follows the last slash and removes NUL bytes; for example "a/b/../x.txt" gives
// "x.txt", while "dir/" or ".." gives "download".
std::string plain_file_name(std::string_view name)
{
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string plain;
    for (char c : name) {
        if (c != '\0')
            plain += c;
    }
    if (plain.empty() || plain == "." || plain == "..")
        return "download";
    return plain;
}

DownloadRequest::DownloadRequest(
    WebKitDownload* download, std::string suggested_name, std::shared_ptr<WebviewWindow> window)
    : m_download(GRef<WebKitDownload>::retain(download))
    , m_suggested_name(plain_file_name(suggested_name))
    , m_window(window)
{
}

DownloadRequest::DownloadRequest(std::string suggested_name, std::shared_ptr<WebviewWindow> window, Save save)
    : m_save(std::move(save))
    , m_suggested_name(plain_file_name(suggested_name))
    , m_window(window)
{
}

DownloadRequest::~DownloadRequest()
{
    refuse();
}

std::string DownloadRequest::proposed_destination() const
{
    // Falls back to the home folder when the desktop reports no download folder.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    g_autofree char* path = g_build_filename(folder ? folder : g_get_home_dir(), m_suggested_name.c_str(), nullptr);
    return path;
}

void DownloadRequest::accept(const std::string& path, std::function<void()> saved)
{
    // The exchange empties m_save before the call, so a second accept or the destructor's refuse
    // cannot run it again.
    if (auto save = std::exchange(m_save, nullptr)) {
        save(path, std::move(saved));
        return;
    }
    if (!m_download)
        return;
    if (saved)
        saved();
    // The destination of this version of the web engine's interface is a file URI.
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A path that cannot be turned into a URI cancels the download instead of leaving it waiting.
    if (uri)
        webkit_download_set_destination(m_download.get(), uri);
    else
        webkit_download_cancel(m_download.get());
    // Clearing the handle makes any later accept or refuse, including the one from the destructor,
    // do nothing.
    m_download = {};
}

void DownloadRequest::refuse()
{
    m_save = nullptr;
    if (!m_download)
        return;
    webkit_download_cancel(m_download.get());
    m_download = {};
}

} // namespace quorvane_desktop::platform
