#pragma once

#include "platform/base/gobject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitDownload WebKitDownload;

namespace quorvane_desktop::platform {

class WebviewWindow;

// A download that waits for its destination. The handler answers it once, now or later (after a dialog), on the
// main thread: accept() lets it go to a path, refuse() cancels it. One dropped unanswered is refused.
class DownloadRequest {
public:
    DownloadRequest(WebKitDownload* download, std::string suggested_name, std::shared_ptr<WebviewWindow> window);
    // A download the shell saves itself (the web engine cannot fetch the app's own addresses): save writes it to
    // the chosen path and then calls saved, only when the download's own bytes are there.
    using Save = std::function<void(std::string path, std::function<void()> saved)>;
    DownloadRequest(std::string suggested_name, std::shared_ptr<WebviewWindow> window, Save save);
    DownloadRequest(DownloadRequest&&) noexcept = default;
    DownloadRequest& operator=(DownloadRequest&&) noexcept = default;
    ~DownloadRequest();

    // The file name the page or the server suggested, as a plain name: never a folder, never a path.
    const std::string& suggested_name() const { return m_suggested_name; }
    // Where the download would go unasked: the suggested name in the person's download folder.
    std::string proposed_destination() const;
    // The window whose page started the download; null when it is gone.
    std::shared_ptr<WebviewWindow> window() const { return m_window.lock(); }

    // Lets the download go to path. saved runs once the download was written there: for a download the web engine
    // carries out, at once, since the engine fills the destination itself; for one the shell saves, after the
    // bytes are in place, on the thread that wrote them, and never when there was nothing to write.
    void accept(const std::string& path, std::function<void()> saved = nullptr);
    void refuse();

private:
    GRef<WebKitDownload> m_download;
    Save m_save;
    std::string m_suggested_name;
    std::weak_ptr<WebviewWindow> m_window;
};

using DownloadHandler = std::function<void(DownloadRequest)>;

// A name that stays in the folder it is saved into: the last component of a path-like name, without NUL bytes;
// "." and ".." and an empty name become "download".
std::string plain_file_name(std::string_view name);

} // namespace quorvane_desktop::platform
