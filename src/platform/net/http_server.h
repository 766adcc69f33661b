#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/net/http_header.h"
#include "platform/threads/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_desktop::platform {

// A TCP listener on 127.0.0.1 at port: close-on-exec, address reuse on, listening with the given backlog.
Result<UniqueFd> listen_on_loopback(std::uint16_t port, int backlog = 128);

struct HttpReply {
    unsigned status = 200;
    // In the order given, after nothing else of ours; the server adds Date, Server and the framing.
    std::vector<HttpHeader> headers;
    // None for no body at all.
    std::optional<std::string> body;
};

// One request as the server read it, on its own thread, before a handler sees it.
struct HttpServerRequest {
    std::string method;
    // The request target's path as libsoup gives it: escaped unreserved characters decoded, other escapes kept.
    std::string path;
    // The text after the first "?"; none without a "?", empty for a bare one.
    std::optional<std::string> query;
    // The host and port the server took the target to name: the request line's own for an absolute target, else
    // the Host header's, which the server does not check.
    std::string target_authority;
    // Every header line, duplicates included; lines of one name in the order received (libsoup lists its
    // well-known names first).
    std::vector<HttpHeader> headers;
    // The body as received, at most the server's body limit.
    std::string body;
    // The body would have been longer than the limit, or than what the bodies of all requests may hold together
    // (by its Content-Length or by what came); none of it is kept.
    bool body_over_limit = false;
};

// One request and its one answer. The answer may be given from any thread, at most once, long after the handler
// returned: the message waits paused, holding no thread. Whether a request is answered is known on the server's
// thread alone, where every answer goes.
class HttpExchange {
public:
    struct Core;

    // Made by the server: the request it read, and the core and number its answer goes to. Without a core the
    // exchange only shows a request (its head, to on_head): answers and timers given to it go nowhere.
    HttpExchange(HttpServerRequest request, std::shared_ptr<Core> core, std::uint64_t id);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    const HttpServerRequest& request() const { return m_request; }
    const std::string& method() const { return m_request.method; }
    const std::string& path() const { return m_request.path; }
    const std::optional<std::string>& query() const { return m_request.query; }
    const std::string& target_authority() const { return m_request.target_authority; }
    const std::vector<HttpHeader>& headers() const { return m_request.headers; }
    const std::string& body() const { return m_request.body; }
    bool body_over_limit() const { return m_request.body_over_limit; }

    // Sends the answer; only the first call counts. When the request goes unanswered, the server answers it with
    // an empty 500 once the last share of the exchange is gone.
    void respond(HttpReply reply);

    // Calls fire on the server's thread once delay has passed on the server's clock, unless the request was answered
    // or ended first.
    void after(std::chrono::milliseconds delay, std::function<void()> fire);

private:
    const HttpServerRequest m_request;
    const std::shared_ptr<Core> m_core;
    const std::uint64_t m_id;
};

struct HttpServerOptions {
    // What a request may carry; more is counted and dropped as it comes, never held.
    std::size_t body_limit = 4 * 1024 * 1024;
    // The product token of the Server header.
    std::string server_name = "quorvane";
    // Called on the server's thread for every request, once its body has come, or as soon as its headers announce
    // a body over the limit (with an "Expect: 100-continue" the client then never sends it).
    std::function<void(std::shared_ptr<HttpExchange>)> on_request;
    // Called on the server's thread as soon as a request's head is in, before any of its body: a reply given here
    // answers the request at once, and on_request never sees it. Not called for a body announced over the limit.
    std::function<std::optional<HttpReply>(const HttpExchange&)> on_head;
    // The clock of the drain on stop, of the exchanges' timers, of the connections' read limit and of the retry
    // after a failed accept; the steady clock for none.
    Clock* clock = nullptr;
    // How long a stop waits for answers already handed over to go out before it drops the connections.
    std::chrono::milliseconds drain_limit { 2000 };
    // Connections open at once. One more drops the oldest whose request is not yet with the handler, so that a
    // client that sends its request is served whatever others keep open; when every one's is, those whose clients
    // closed their side go (their requests get the empty 500 at once), and when there are none, the newcomer goes.
    std::size_t connection_limit = 256;
    // How long a connection may take from its accept until its request's head and body are in; then it is dropped.
    std::chrono::milliseconds read_limit { 10000 };
    // What the bodies of all requests together may hold; a body that would pass it is over the limit too.
    std::size_t bodies_limit = 64 * 1024 * 1024;
};

// A small HTTP/1.1 server on a listener of the caller's, with a thread and main context of its own. Requests wait
// paused for their answers, so a waiting request costs memory, never a thread.
class HttpServer {
public:
    static Result<std::unique_ptr<HttpServer>> create(UniqueFd listener, HttpServerOptions options);
    // The same server on the loop of the calling thread's default main context instead of a thread of its own: its
    // handlers run there, and it is stopped and dropped there.
    static Result<std::unique_ptr<HttpServer>> create_here(UniqueFd listener, HttpServerOptions options);
    // Stops unless stopped already; a server of the caller's loop that was not stopped drops its connections at once.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }

    // Answers every request still waiting with an empty 500, lets those answers go out (for a short while at
    // most), then drops every connection, closes the listener and ends the thread. Any thread but the server's;
    // called from the server's own thread, the ending thread is joined on the main thread instead.
    void stop();
    // The stop of a server of the caller's loop: the same drain, without waiting for it; stopped is called on that
    // loop once the server has ended (before this returns when nothing was left to go out), and the server may then
    // be dropped.
    void stop(std::function<void()> stopped);

private:
    HttpServer() = default;

    std::shared_ptr<HttpExchange::Core> m_core;
    bool m_hosted = false;
    std::thread m_thread;
    std::uint16_t m_port = 0;
};

} // namespace quorvane_desktop::platform
