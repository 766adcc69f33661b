/*
 * Runs a libsoup server on a private GMainContext driven by one dedicated thread, and a raw socket
 * server on another. The StandInServer constructor starts the thread and blocks until it has bound
 * a loopback port or failed. Each request reaches on_request on that thread. It is recorded and
 * counted under the mutex, then answered at once, after a timeout source, or parked as a Pending
 * until release() or release_held(). Both of those are run on the server's context through
 * g_main_context_invoke. The mutex guards routes, requests, counts and answers, while held and
 * released belong to the server thread alone. RawServer accepts one connection at a time and
 * writes fixed bytes.
 */
#include "support/stand_in_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <condition_variable>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane_desktop::testkit {

namespace {
struct Pending;
} // namespace

struct StandInServer::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Handler> routes;
    std::vector<StandInRequest> requests;
    // Bumped when a request arrives, whereas answers is bumped only once its reply has actually
    // been handed to libsoup.
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::size_t> answers;
    // Answers that wait for a release, by route; the server's thread alone touches them.
    std::map<std::string, std::vector<Pending*>> held;
    // Set by release_held(), on the server's thread: from then on no answer waits.
    bool released = false;
};

namespace {

struct Pending {
    StandInServer::Impl* impl;
    std::string route;
    SoupServerMessage* message;
    StandInReply reply;
};

void count_answer(StandInServer::Impl& impl, const std::string& route)
{
    std::lock_guard lock(impl.mutex);
    ++impl.answers[route];
}

// A null reason phrase lets libsoup use the standard one for the status. Headers are appended, so
// a repeated name goes out twice. The body is copied, so the reply may be freed right after.
void finish(SoupServerMessage* message, const StandInReply& reply)
{
    soup_server_message_set_status(message, reply.status, nullptr);
    auto* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : reply.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_server_message_set_response(
        message, reply.content_type.c_str(), SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
}

// Sends a paused answer and lets go of it.
void finish_pending(Pending* pending)
{
    // The response is set before unpausing, so that libsoup writes a complete answer. The
    // reference taken when the message was paused is dropped only afterwards.
    finish(pending->message, pending->reply);
    soup_server_message_unpause(pending->message);
    count_answer(*pending->impl, pending->route);
    g_object_unref(pending->message);
    delete pending;
}

void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
{
    auto& impl = *static_cast<StandInServer::Impl*>(data);
    StandInRequest request;
    request.method = soup_server_message_get_method(message);
    request.path = path;
    GUri* uri = soup_server_message_get_uri(message);
    request.authority
        = std::string(g_uri_get_host(uri) ? g_uri_get_host(uri) : "") + ":" + std::to_string(g_uri_get_port(uri));
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    const char* name;
    const char* value;
    // Names are lower-cased for lookup, so a name that comes twice keeps only its last value.
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        request.headers[lower] = value;
    }
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body && body->length)
        request.body.assign(body->data, body->length);

    // The lookup key is method, space and path, for example "POST /api/v1/device/code", with no
    // query string.
    const std::string route = request.method + " " + request.path;
    StandInServer::Handler handler;
    {
        std::lock_guard lock(impl.mutex);
        impl.requests.push_back(request);
        auto it = impl.routes.find(route);
        if (it != impl.routes.end())
            handler = it->second;
        ++impl.counts[route];
    }
    impl.changed.notify_all();
    StandInReply reply;
    if (handler)
        reply = handler(request);
    else
        reply = StandInReply { 404, R"({"code":"not_found"})" };

    // Holding takes precedence over a delay. After release_held() the held flag is ignored, so
    // such replies fall through to the delay or to an immediate answer.
    if (reply.held && !impl.released) {
        // Pausing keeps the connection waiting without blocking the loop, and the extra reference
        // keeps the message alive while it sits in held.
        soup_server_message_pause(message);
        g_object_ref(message);
        impl.held[route].push_back(new Pending { &impl, route, message, std::move(reply) });
        return;
    }
    if (reply.delay.count() <= 0) {
        finish(message, reply);
        count_answer(impl, route);
        return;
    }
    soup_server_message_pause(message);
    auto* pending = new Pending { &impl, route, message, std::move(reply) };
    g_object_ref(message);
    // The source is attached to the server's own context rather than the default one, so it fires
    // on the server thread. After attach the context owns it, hence the immediate unref.
    GSource* source = g_timeout_source_new(guint(pending->reply.delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            finish_pending(static_cast<Pending*>(data));
            return G_SOURCE_REMOVE;
        },
        pending, nullptr);
    g_source_attach(source, impl.context);
    g_source_unref(source);
}

} // namespace

StandInServer::StandInServer()
    : m_impl(std::make_unique<Impl>())
{
    // The thread captures these locals by reference; the constructor does not return until started
    // is set under ready_mutex.
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool started = false;
    std::string failed;
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    m_impl->thread = std::thread([&, impl = m_impl.get()] {
        // Making the context thread-default here lets the soup server attach its listening sources
        // to this loop.
        g_main_context_push_thread_default(impl->context);
        impl->server = soup_server_new("server-header", "stand-in", nullptr);
        soup_server_add_handler(impl->server, nullptr, on_request, impl, nullptr);
        GError* error = nullptr;
        int port = 0;
        if (soup_server_listen_local(impl->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            GSList* uris = soup_server_get_uris(impl->server);
            port = g_uri_get_port(static_cast<GUri*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        } else {
            failed = error->message;
            g_error_free(error);
        }
        {
            // Told under the lock: the constructor may return, and its condition go, as soon as started is seen.
            std::lock_guard lock(ready_mutex);
            m_port = port;
            started = true;
            ready.notify_all();
        }
        // When listening failed the loop never runs: the thread cleans up and ends, and the
        // constructor joins it and throws.
        if (port)
            g_main_loop_run(impl->loop);
        // Once the loop has stopped, answers that were still held are dropped without ever being
        // sent.
        for (auto& [route, pendings] : impl->held) {
            for (auto* pending : pendings) {
                g_object_unref(pending->message);
                delete pending;
            }
        }
        soup_server_disconnect(impl->server);
        g_object_unref(impl->server);
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock lock(ready_mutex);
    ready.wait(lock, [&] { return started; });
    if (!m_port) {
        lock.unlock();
        m_impl->thread.join();
        throw std::runtime_error("stand-in server: " + failed);
    }
}

StandInServer::~StandInServer()
{
    // Quitting is posted to the server's context so it happens on its thread. The loop and context
    // are unreffed only after the join, when nothing runs on them any more.
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::string StandInServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void StandInServer::on(const std::string& route, Handler handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[route] = std::move(handler);
}

// The queue and position are shared, so every copy of the handler advances the same counter. The
// index is clamped, so with three replies the fourth and later requests all get the third.
void StandInServer::script(const std::string& route, std::vector<StandInReply> replies)
{
    auto queue = std::make_shared<std::vector<StandInReply>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    on(route, [queue, next](const StandInRequest&) {
        const std::size_t index = std::min(*next, queue->size() - 1);
        ++*next;
        return (*queue)[index];
    });
}

std::vector<StandInRequest> StandInServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t StandInServer::count(const std::string& route) const
{
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->counts.find(route);
    return it == m_impl->counts.end() ? 0 : it->second;
}

void StandInServer::release(const std::string& route)
{
    struct Release {
        Impl* impl;
        std::string route;
    };
    // The destroy notify frees the Release once the callback has run. The route's held list is
    // moved out and erased before its answers are finished.
    g_main_context_invoke_full(
        m_impl->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* release = static_cast<Release*>(data);
            auto pendings = std::move(release->impl->held[release->route]);
            release->impl->held.erase(release->route);
            for (auto* pending : pendings)
                finish_pending(pending);
            return G_SOURCE_REMOVE;
        },
        new Release { m_impl.get(), route }, [](gpointer data) { delete static_cast<Release*>(data); });
}

void StandInServer::release_held()
{
    g_main_context_invoke(
        m_impl->context,
        [](gpointer data) -> gboolean {
            auto& impl = *static_cast<Impl*>(data);
            // The flag is set first, so requests that arrive from now on are never parked.
            impl.released = true;
            auto held = std::move(impl.held);
            impl.held.clear();
            for (auto& [route, pendings] : held) {
                for (auto* pending : pendings)
                    finish_pending(pending);
            }
            return G_SOURCE_REMOVE;
        },
        m_impl.get());
}

std::size_t StandInServer::answered(const std::string& route) const
{
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->answers.find(route);
    return it == m_impl->answers.end() ? 0 : it->second;
}

bool StandInServer::wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    // on_request notifies after each arrival; the result is false when the timeout passes before
    // the count is reached.
    return m_impl->changed.wait_for(lock, timeout, [&] {
        auto it = m_impl->counts.find(route);
        return it != m_impl->counts.end() && it->second >= count;
    });
}

RawServer::RawServer(std::string bytes, std::size_t filler, End end)
    : m_bytes(std::move(bytes))
    , m_filler(filler)
    , m_end(end)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket is bound to the loopback address on port 0, and getsockname then reads back the
    // port the system picked.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 8) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server: cannot listen");
    m_port = ntohs(address.sin_port);
    m_thread = new std::thread([this] {
        for (;;) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            char buffer[4096];
            // Reads the request head before answering, so the client is not cut off while it still writes.
            (void)::recv(client, buffer, sizeof buffer, 0);
            bool sent = ::send(client, m_bytes.data(), m_bytes.size(), MSG_NOSIGNAL) >= 0;
            // Filler is sent in chunks of at most 1 MiB, so 3 MiB goes out as three full chunks. A
            // failed or zero-byte send stops the filler.
            const std::string chunk(std::min<std::size_t>(m_filler, 1 << 20), 'f');
            for (std::size_t left = m_filler; sent && left > 0;) {
                const ssize_t wrote = ::send(client, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
                sent = wrote > 0;
                left -= sent ? static_cast<std::size_t>(wrote) : 0;
            }
            // SO_LINGER with a zero timeout makes the close that follows send a reset instead of
            // an orderly finish.
            if (m_end == End::reset) {
                const linger abort { 1, 0 };
                (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            } else {
                ::shutdown(client, SHUT_RDWR);
            }
            ::close(client);
        }
    });
}

RawServer::~RawServer()
{
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread->join();
    delete m_thread;
    ::close(m_fd);
}

std::string RawServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace quorvane_desktop::testkit
