#pragma once

#include "platform/base/result.h"
#include "platform/net/http_header.h"
#include "platform/threads/stop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_desktop::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given. Values may be secret: the client wipes its own copies when the call ends.
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    // The headers of the final answer, names as sent.
    std::vector<HttpHeader> headers;
    // At most the call's body limit.
    std::string body;
    // The answer had more body than the limit; reading stopped there.
    bool body_over_limit = false;

    const std::string* header(std::string_view name) const;
};

// Takes an answer in as it arrives, for answers too large to be held twice. Called on the sending thread.
class HttpSink {
public:
    virtual ~HttpSink() = default;
    // Once per call, before the first byte of the body, or after the answer when it has none: the final status and
    // headers. False stops the transfer.
    virtual bool begin(long status, const std::vector<HttpHeader>& headers) = 0;
    // Each piece of the body, in order. False stops the transfer.
    virtual bool take(std::span<const std::uint8_t> bytes) = 0;
};

struct HttpClientOptions {
    std::string user_agent;
    // One limit for each whole call, from its start until the body has been read.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Requests go direct, whatever proxy the environment names.
    bool direct = false;
    // A file of certificates trusted in place of the system's.
    std::string ca_file;
};

// Takes each piece of a body as it arrives; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

// A blocking HTTP client. The proxy comes from the environment when the client is built: the first of ALL_PROXY,
// all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and not empty serves every request, and
// the hosts in NO_PROXY (else no_proxy) go direct, unless the options send every request direct. Redirects are not
// followed; error statuses are answers. TLS certificates are verified against the system's trusted ones. One client
// belongs to one thread at a time.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // The answer, or the transport failure's text (name lookup, connection, TLS, time-out, a malformed answer).
    // A transfer whose stop token is stopped ends at once with cut_short_text, also one that has not started yet;
    // by default the token is the one of the work running on this thread.
    Result<HttpResponse> send(
        const HttpRequest& request, std::size_t body_limit, std::stop_token stop = this_thread_stop_token());
    // Sends request with body in place of its own (a POST's bytes stay where they are) and hands the answer to sink.
    // The status, or the transport failure's text; a body longer than body_limit is such a failure, and so is a
    // sink that stopped the transfer (it knows why).
    Result<long> stream(const HttpRequest& request, std::span<const std::uint8_t> body, HttpSink& sink,
        std::size_t body_limit, std::stop_token stop = this_thread_stop_token());
    // Sends request and hands the body to sink instead of keeping it; the answer's body stays empty and the sink
    // alone bounds its length. A transfer that the sink stopped is the error "stopped by the receiver".
    Result<HttpResponse> send_to(
        const HttpRequest& request, const BodySink& sink, std::stop_token stop = this_thread_stop_token());

    static constexpr std::string_view cut_short_text = "the request was cut short";

    // The proxy and its exceptions as chosen at construction; empty when requests go direct.
    const std::string& proxy() const;
    const std::string& no_proxy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvane_desktop::platform
