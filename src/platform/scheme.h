#pragma once

#include <memory>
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
};

// Completes one scheme request exactly once, from any thread; the finish call runs on the main thread.
class SchemeResponder {
public:
    explicit SchemeResponder(WebKitURISchemeRequest* request);
    SchemeResponder(SchemeResponder&&) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) noexcept;
    ~SchemeResponder();

    void respond(SchemeReply reply);

private:
    WebKitURISchemeRequest* m_request = nullptr;
};

} // namespace quorvane_desktop::platform
