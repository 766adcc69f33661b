#pragma once

#include "platform/base/gobject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitDownload WebKitDownload;

namespace quorvane_desktop::platform {

class WebviewWindow;

// A download that waits for its destination. The handler answers it once, now or later (after a dialog), on the
// main thread: accept() lets it go to a path, refuse() cancels it. One dropped unanswered is refused.
class DownloadRequest {
public:
    DownloadRequest(WebKitDownload* download, std::string suggested_name, std::shared_ptr<WebviewWindow> window);
    // A download the shell saves itself (the web engine cannot fetch the app's own addresses): save writes it to
    // the chosen path.
    DownloadRequest(
        std::string suggested_name, std::shared_ptr<WebviewWindow> window, std::function<void(std::string)> save);
    DownloadRequest(DownloadRequest&&) noexcept = default;
    DownloadRequest& operator=(DownloadRequest&&) noexcept = default;
    ~DownloadRequest();

    // The file name the page or the server suggested.
    const std::string& suggested_name() const { return m_suggested_name; }
    // Where the download would go unasked: the suggested name in the person's download folder.
    std::string proposed_destination() const;
    // The window whose page started the download; null when it is gone.
    std::shared_ptr<WebviewWindow> window() const { return m_window.lock(); }

    void accept(const std::string& path);
    void refuse();

private:
    GRef<WebKitDownload> m_download;
    std::function<void(std::string)> m_save;
    std::string m_suggested_name;
    std::weak_ptr<WebviewWindow> m_window;
};

using DownloadHandler = std::function<void(DownloadRequest)>;

} // namespace quorvane_desktop::platform
