#pragma once

#include "platform/fs/read_file.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quorvane_desktop::platform {

struct SchemeRequest {
    std::string method;
    std::string uri;
    std::string path; // the URI's path as it came, not decoded
};

struct SchemeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in order; Content-Type among them
    std::string body;
    // When set, the body is this file instead, streamed from its start as the page reads it, so that a large file
    // never sits in memory whole.
    std::optional<OpenedFile> file;
};

// Completes one scheme request exactly once, from any thread; the finish call runs on the main thread.
class SchemeResponder {
public:
    explicit SchemeResponder(WebKitURISchemeRequest* request);
    // A reply that goes to the shell itself instead of the web engine; deliver runs on the responding thread.
    explicit SchemeResponder(std::function<void(SchemeReply)> deliver);
    SchemeResponder(SchemeResponder&&) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) noexcept;
    ~SchemeResponder();

    void respond(SchemeReply reply);

private:
    WebKitURISchemeRequest* m_request = nullptr;
    std::function<void(SchemeReply)> m_deliver;
};

} // namespace quorvane_desktop::platform
