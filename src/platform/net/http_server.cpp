#include "platform/net/http_server.h"

#include "platform/base/gobject.h"
#include "platform/threads/main_thread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <glib.h>
#include <libsoup/soup.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane_desktop::platform {

namespace {

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

Result<UniqueFd> listen_on_loopback(std::uint16_t port, int backlog)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return failure(errno_text("socket"));
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failure(errno_text("setsockopt"));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failure(errno_text("bind"));
    if (::listen(fd.get(), backlog) != 0)
        return failure(errno_text("listen"));
    return fd;
}

// What the server's thread and every exchange share. The members below the mutex belong to the server's thread.
struct HttpExchange::Core {
    explicit Core(HttpServerOptions options_)
        : context(GRef<GMainContext>::adopt(g_main_context_new()))
        , options(std::move(options_))
    {
    }

    // Queues fn on the server's thread; dropped once the server has stopped.
    void post(std::function<void()> fn)
    {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        const auto source = GRef<GSource>::adopt(g_idle_source_new());
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source.get(), run_posted, new std::function<void()>(std::move(fn)), destroy_posted);
        g_source_attach(source.get(), context.get());
    }
    bool on_server_thread() const { return std::this_thread::get_id() == thread_id; }
    // Runs fn now on the server's thread, else queues it there.
    void run_or_post(std::function<void()> fn)
    {
        if (on_server_thread())
            fn();
        else
            post(std::move(fn));
    }

    static gboolean run_posted(gpointer data) noexcept
    {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    }
    static void destroy_posted(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

    Clock& clock() const { return options.clock ? *options.clock : Clock::steady(); }

    GRef<GMainContext> context;
    // The loop of the server's own thread; none on the caller's loop.
    GRef<GMainLoop> loop;
    std::weak_ptr<Core> self;
    std::thread::id thread_id;
    HttpServerOptions options;
    // On the caller's loop rather than a thread of its own.
    bool hosted = false;

    std::mutex mutex;
    bool stopped = false;

    // A request the server is reading or answering, from its start until libsoup finishes it.
    struct Live {
        GRef<SoupServerMessage> message;
        // What is read of the request until the handler gets it; then its exchange holds it.
        HttpServerRequest request;
        bool handed = false;
        bool paused = false;
        // The one record of an answer given: later answers, the empty 500 of a dropped exchange and the timers
        // all look here.
        bool answered = false;
        std::vector<Timer> timers;
    };
    std::map<std::uint64_t, Live> live;

    // A connection we accepted and handed to libsoup, from its accept until libsoup lets its socket go.
    struct Connection {
        std::uint64_t order = 0;
        // Its request is with the handler: the connection is neither timed out nor dropped for a newcomer.
        bool handed = false;
        // The request with the handler, once handed.
        std::uint64_t exchange = 0;
        // The client's address and port: libsoup tells a message's remote address, not the socket we handed it.
        std::string client;
        Timer read_limit;
    };
    std::map<GSocket*, Connection> connections;
    std::uint64_t next_connection = 0;
    GRef<GSource> accepting;
    Timer accept_retry;
    // What the bodies of the requests hold, together; exchanges give theirs back from any thread.
    std::atomic<std::size_t> held_bodies { 0 };
    std::uint64_t next_id = 0;
    GRef<SoupServer> server;
    GRef<GSocket> socket;
    bool draining = false;
    // The drain is over: the loop has been told to quit, or the close of a hosted server is queued.
    bool drained = false;
    bool closed = false;
    std::size_t writing = 0;
    Timer drain_timer;
    // A hosted server's owner hears here that the server has ended.
    std::function<void()> on_stopped;

    void apply(std::uint64_t id, const HttpReply& reply);
    // The connection of message has its request with the handler.
    void connection_handed(SoupServerMessage* message);
    // Shuts the connection down; libsoup then ends it and lets its socket go.
    void drop_connection(GSocket* socket);
    // Drops the oldest connection whose request is not with the handler; false when there is none.
    bool drop_oldest_waiting();
    // Lets go of every connection whose client closed its side while its request was with the handler, and
    // answers those requests now; false when there is none.
    bool drop_abandoned();
    void accept_connections();
    void adopt(int fd);
    void watch_listener();
    static void connection_gone(gpointer data, GObject* socket) noexcept;
    // Forgets every connection; libsoup's disconnect closes them.
    void forget_connections();
    void hand_over(std::uint64_t id, Live& entry);
    // Gives back what the request's body holds of the bodies limit.
    void release_body(Live& entry);
    void start_drain();
    void finish(std::uint64_t id);
    // The drain is over: the server closes.
    void end();
    static void drop_timers(Live& entry);
};

namespace {

using Core = HttpExchange::Core;

std::string now_http_date()
{
    const auto now = GRef<GDateTime>::adopt(g_date_time_new_now_utc());
    const GUnique<char> text(soup_date_time_to_string(now.get(), SOUP_DATE_HTTP));
    return text.get();
}

// A client's address and port as text; empty when there is none.
std::string client_of(GSocketAddress* address)
{
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
        return {};
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    const GUnique<char> host(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
    return std::string(host.get()) + " " + std::to_string(g_inet_socket_address_get_port(inet));
}

std::uint64_t id_of(SoupServerMessage* message)
{
    return static_cast<std::uint64_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(message), "qv-exchange")));
}

} // namespace

void Core::drop_timers(Live& entry)
{
    entry.timers.clear();
}

void Core::release_body(Live& entry)
{
    held_bodies -= entry.request.body.size();
    std::string().swap(entry.request.body);
}

void Core::apply(std::uint64_t id, const HttpReply& reply)
{
    auto it = live.find(id);
    if (it == live.end() || it->second.answered)
        return;
    Live& entry = it->second;
    entry.answered = true;
    drop_timers(entry);
    SoupServerMessage* message = entry.message.get();
    soup_server_message_set_status(message, reply.status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    // After an interim 100 the final answer lacks these, so they are always set here.
    soup_message_headers_replace(headers, "Date", now_http_date().c_str());
    soup_message_headers_replace(headers, "Server", options.server_name.c_str());
    for (const auto& header : reply.headers)
        soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
    // A connection ends with its answer. This libsoup never notices that a client closed a connection kept open
    // between requests, a 413's among them, and holds its descriptor until the server stops, so any local process
    // could use them all up; it also closes the connection after a 204 without saying so.
    soup_message_headers_replace(headers, "Connection", "close");
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (reply.body) {
        soup_message_body_append(body, SOUP_MEMORY_COPY, reply.body->data(), reply.body->size());
        soup_message_headers_set_content_length(headers, goffset(reply.body->size()));
    } else if (reply.status != SOUP_STATUS_NO_CONTENT) {
        soup_message_headers_set_content_length(headers, 0);
    }
    soup_message_body_complete(body);
    ++writing;
    if (entry.paused) {
        entry.paused = false;
        soup_server_message_unpause(message);
    }
}

void Core::connection_handed(SoupServerMessage* message)
{
    const std::string client = client_of(soup_server_message_get_remote_address(message));
    if (client.empty())
        return;
    for (auto& [socket, connection] : connections) {
        if (connection.client == client) {
            connection.handed = true;
            connection.exchange = id_of(message);
            connection.read_limit.cancel();
            return;
        }
    }
}

void Core::drop_connection(GSocket* socket)
{
    auto it = connections.find(socket);
    if (it == connections.end())
        return;
    g_object_weak_unref(G_OBJECT(socket), connection_gone, this);
    connections.erase(it);
    // libsoup reads the end of the stream and closes the connection; its message (if any) then finishes.
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

bool Core::drop_oldest_waiting()
{
    GSocket* oldest = nullptr;
    std::uint64_t order = 0;
    for (const auto& [socket, connection] : connections) {
        if (!connection.handed && (!oldest || connection.order < order)) {
            oldest = socket;
            order = connection.order;
        }
    }
    if (!oldest)
        return false;
    drop_connection(oldest);
    return true;
}

bool Core::drop_abandoned()
{
    std::vector<pollfd> polled;
    std::vector<GSocket*> sockets;
    for (const auto& [socket, connection] : connections) {
        if (connection.handed) {
            polled.push_back(pollfd { .fd = g_socket_get_fd(socket), .events = POLLRDHUP, .revents = 0 });
            sockets.push_back(socket);
        }
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0)
        return false;
    bool dropped = false;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if (!(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
            continue;
        auto it = connections.find(sockets[i]);
        if (it == connections.end())
            continue;
        const std::uint64_t exchange = it->second.exchange;
        g_object_weak_unref(G_OBJECT(sockets[i]), connection_gone, this);
        connections.erase(it);
        // While its request waits libsoup reads nothing, so it would hold the connection until the handler's answer;
        // the empty 500 goes out now instead (a client that only said it had sent all still reads it), libsoup then
        // closes the connection, and the handler's own answer comes to nothing.
        apply(exchange, HttpReply { .status = 500 });
        dropped = true;
    }
    return dropped;
}

void Core::connection_gone(gpointer data, GObject* socket) noexcept
{
    static_cast<Core*>(data)->connections.erase(reinterpret_cast<GSocket*>(socket));
}

void Core::forget_connections()
{
    for (auto& [socket, connection] : connections)
        g_object_weak_unref(G_OBJECT(socket), connection_gone, this);
    connections.clear();
}

// After a failed accept the listener rests this long: the error (no descriptor left, most often) may pass.
constexpr std::chrono::milliseconds accept_pause { 100 };
// Connections taken at one wake of the listener, so that the requests of those open are read meanwhile.
constexpr int accepts_per_turn = 64;

void Core::watch_listener()
{
    accepting = GRef<GSource>::adopt(g_socket_create_source(socket.get(), G_IO_IN, nullptr));
    g_source_set_callback(accepting.get(),
        G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) noexcept -> gboolean {
            static_cast<Core*>(data)->accept_connections();
            return G_SOURCE_CONTINUE;
        }),
        this, nullptr);
    g_source_attach(accepting.get(), context.get());
}

void Core::accept_connections()
{
    for (int turn = 0; turn < accepts_per_turn; ++turn) {
        const int fd = ::accept4(g_socket_get_fd(socket.get()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            adopt(fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // Out of descriptors or memory: a connection that only waits makes room, and the listener tries again
        // a little later rather than spinning on a queue it cannot take from.
        drop_oldest_waiting();
        g_source_destroy(accepting.get());
        accepting = {};
        accept_retry = clock().call_after(context.get(), accept_pause, [this] {
            if (!closed && !accepting)
                watch_listener();
        });
        return;
    }
}

void Core::adopt(int fd)
{
    if (connections.size() >= options.connection_limit && !drop_oldest_waiting() && !drop_abandoned()) {
        ::close(fd);
        return;
    }
    const auto owned = GRef<GSocket>::adopt(g_socket_new_from_fd(fd, nullptr));
    if (!owned) {
        ::close(fd);
        return;
    }
    // From here libsoup's stream holds the socket; the connection's entry only watches it go.
    GSocket* accepted = owned.get();
    const auto stream = GRef<GSocketConnection>::adopt(g_socket_connection_factory_create_connection(accepted));
    const auto local = GRef<GSocketAddress>::adopt(g_socket_get_local_address(accepted, nullptr));
    const auto remote = GRef<GSocketAddress>::adopt(g_socket_get_remote_address(accepted, nullptr));
    Connection& connection = connections[accepted];
    connection.order = ++next_connection;
    connection.client = client_of(remote.get());
    connection.read_limit
        = clock().call_after(context.get(), options.read_limit, [this, accepted] { drop_connection(accepted); });
    g_object_weak_ref(G_OBJECT(accepted), connection_gone, this);
    if (!soup_server_accept_iostream(server.get(), G_IO_STREAM(stream.get()), local.get(), remote.get(), nullptr))
        drop_connection(accepted);
}

void Core::hand_over(std::uint64_t id, Live& entry)
{
    if (entry.handed)
        return;
    entry.handed = true;
    SoupServerMessage* message = entry.message.get();
    connection_handed(message);
    if (draining) {
        release_body(entry);
        apply(id, HttpReply { .status = 500 });
        return;
    }
    // From here the exchange holds the body, and gives its share of the bodies limit back when it goes.
    auto exchange = std::make_shared<HttpExchange>(std::exchange(entry.request, {}), self.lock(), id);
    if (options.on_request)
        options.on_request(exchange);
    // The handler may have answered at once, or finished the message with its answer already.
    auto it = live.find(id);
    if (it != live.end() && !it->second.answered) {
        it->second.paused = true;
        soup_server_message_pause(message);
    }
    // Dropping the last share here answers with the empty 500 (posted, so the pause above comes first).
}

void Core::finish(std::uint64_t id)
{
    auto it = live.find(id);
    if (it == live.end())
        return;
    Live entry = std::move(it->second);
    live.erase(it);
    drop_timers(entry);
    release_body(entry);
    if (entry.answered && writing > 0)
        --writing;
    if (draining && writing == 0)
        end();
    // entry (and an exchange nobody took) goes here, after the map is consistent again.
}

void Core::start_drain()
{
    draining = true;
    for (auto& [id, entry] : live) {
        if (entry.handed && !entry.answered)
            apply(id, HttpReply { .status = 500 });
    }
    if (writing == 0) {
        end();
        return;
    }
    drain_timer = clock().call_after(context.get(), options.drain_limit, [this] { end(); });
}

HttpExchange::HttpExchange(HttpServerRequest request, std::shared_ptr<Core> core, std::uint64_t id)
    : m_request(std::move(request))
    , m_core(std::move(core))
    , m_id(id)
{
}

HttpExchange::~HttpExchange()
{
    if (!m_core)
        return;
    m_core->held_bodies -= m_request.body.size();
    // Always queued, and the server's thread tells whether an answer went first: the exchange may be going away
    // inside the server's own bookkeeping.
    m_core->post([core = m_core, id = m_id] { core->apply(id, HttpReply { .status = 500 }); });
}

void HttpExchange::respond(HttpReply reply)
{
    if (!m_core)
        return;
    m_core->run_or_post([core = m_core, id = m_id, reply = std::move(reply)] { core->apply(id, reply); });
}

void HttpExchange::after(std::chrono::milliseconds delay, std::function<void()> fire)
{
    if (!m_core)
        return;
    m_core->run_or_post([core = m_core, id = m_id, delay, fire = std::move(fire)]() mutable {
        auto it = core->live.find(id);
        if (it == core->live.end() || it->second.answered)
            return;
        // The timer goes with the request's entry, so it never fires for a request that ended.
        it->second.timers.push_back(core->clock().call_after(core->context.get(), delay, std::move(fire)));
    });
}

// The server's thread: libsoup's signals and handlers, all on the server's own context.
struct HttpServerRun {
    static void on_request_started(SoupServer*, SoupServerMessage* message, gpointer data) noexcept
    {
        auto* core = static_cast<Core*>(data);
        const std::uint64_t id = ++core->next_id;
        g_object_set_data(G_OBJECT(message), "qv-exchange", GSIZE_TO_POINTER(gsize(id)));
        core->live[id].message = GRef<SoupServerMessage>::retain(message);
        // Bodies are counted and kept here up to the limit; libsoup's own copy would hold all of it.
        soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
        g_signal_connect(message, "got-chunk", G_CALLBACK(on_got_chunk), core);
        g_signal_connect(message, "finished", G_CALLBACK(on_finished), core);
        // libsoup finishes only a message whose request line came; one whose connection ended before (a client
        // that connected and went, or one dropped for a newcomer or at the read limit) is only disconnected.
        g_signal_connect(message, "disconnected", G_CALLBACK(on_finished), core);
    }

    static void on_got_chunk(SoupServerMessage* message, GBytes* chunk, gpointer data) noexcept
    {
        auto* core = static_cast<Core*>(data);
        auto it = core->live.find(id_of(message));
        if (it == core->live.end() || it->second.handed)
            return;
        Core::Live& entry = it->second;
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
        if (entry.request.body_over_limit)
            return;
        const std::size_t room
            = core->options.body_limit - std::min(core->options.body_limit, entry.request.body.size());
        const std::size_t held = core->held_bodies.fetch_add(size);
        if (size > room || held + size > core->options.bodies_limit) {
            core->held_bodies -= size;
            // A body over a limit is dropped at once, and what it held goes back to the others.
            entry.request.body_over_limit = true;
            core->release_body(entry);
            return;
        }
        entry.request.body.append(bytes, size);
    }

    static void on_finished(SoupServerMessage* message, gpointer data) noexcept
    {
        auto* core = static_cast<Core*>(data);
        g_signal_handlers_disconnect_by_data(message, core);
        core->finish(id_of(message));
    }

    static void read_head(HttpServerRequest& request, SoupServerMessage* message)
    {
        request.method = soup_server_message_get_method(message);
        GUri* uri = soup_server_message_get_uri(message);
        if (const char* path = g_uri_get_path(uri))
            request.path = path;
        if (const char* query = g_uri_get_query(uri))
            request.query = query;
        if (const char* host = g_uri_get_host(uri)) {
            std::string authority = host;
            if (authority.find(':') != std::string::npos)
                authority = "[" + authority + "]";
            if (g_uri_get_port(uri) > 0)
                authority += ":" + std::to_string(g_uri_get_port(uri));
            request.target_authority = authority;
        }
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            request.headers.push_back(HttpHeader { name, value });
    }

    static void on_headers(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) noexcept
    {
        auto* core = static_cast<Core*>(data);
        const std::uint64_t id = id_of(message);
        auto it = core->live.find(id);
        if (it == core->live.end() || it->second.handed)
            return;
        Core::Live& entry = it->second;
        read_head(entry.request, message);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
        const std::size_t room
            = core->options.bodies_limit - std::min(core->options.bodies_limit, core->held_bodies.load());
        const auto announced = std::uint64_t(soup_message_headers_get_content_length(headers));
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
            && (announced > core->options.body_limit || announced > room)) {
            entry.request.body_over_limit = true;
            core->hand_over(id, entry);
            return;
        }
        // A request its head already refuses is answered now: no body of it is read or held. The handler reads a
        // copy of the head, which answers nothing.
        if (core->options.on_head) {
            const HttpExchange head(entry.request, nullptr, 0);
            if (auto refusal = core->options.on_head(head)) {
                entry.handed = true;
                core->apply(id, *refusal);
            }
        }
    }

    static void on_body(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) noexcept
    {
        auto* core = static_cast<Core*>(data);
        const std::uint64_t id = id_of(message);
        auto it = core->live.find(id);
        if (it == core->live.end())
            return;
        core->hand_over(id, it->second);
    }

    // Makes the server and starts listening, on the thread of core's context.
    static Result<std::uint16_t> open(Core& core, UniqueFd listener)
    {
        core.thread_id = std::this_thread::get_id();
        core.server = GRef<SoupServer>::adopt(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr)));
        g_signal_connect(core.server.get(), "request-started", G_CALLBACK(on_request_started), &core);
        soup_server_add_early_handler(core.server.get(), nullptr, on_headers, &core, nullptr);
        soup_server_add_handler(core.server.get(), nullptr, on_body, &core, nullptr);

        // Connections are accepted here rather than by libsoup's listener, which stops for good at the first
        // failed accept and keeps objects of every connection it took.
        GUniqueOut<GError> error;
        const int fd = listener.release();
        core.socket = GRef<GSocket>::adopt(g_socket_new_from_fd(fd, error.out()));
        if (!core.socket) {
            ::close(fd);
            return failure(error ? error->message : "the server cannot listen");
        }
        g_socket_set_blocking(core.socket.get(), FALSE);
        core.watch_listener();
        sockaddr_in address {};
        socklen_t length = sizeof address;
        ::getsockname(g_socket_get_fd(core.socket.get()), reinterpret_cast<sockaddr*>(&address), &length);
        return std::uint16_t(ntohs(address.sin_port));
    }

    // Drops every connection and the listener; nothing of the server runs afterwards.
    static void close(Core& core)
    {
        if (core.closed)
            return;
        core.closed = true;
        core.drained = true;
        core.drain_timer.cancel();
        {
            std::lock_guard lock(core.mutex);
            core.stopped = true;
        }
        core.accept_retry.cancel();
        if (core.accepting) {
            g_source_destroy(core.accepting.get());
            core.accepting = {};
        }
        core.forget_connections();
        if (core.server) {
            g_signal_handlers_disconnect_by_data(core.server.get(), &core);
            soup_server_remove_handler(core.server.get(), nullptr);
            soup_server_disconnect(core.server.get());
        }
        // The port goes now, also while a connection that libsoup still tears down holds on to its listener.
        if (core.socket)
            g_socket_close(core.socket.get(), nullptr);
        core.socket = {};
        if (!core.server)
            return;
        // Dropping the connections finishes their messages; on a context of its own their signals run before the
        // bookkeeping goes. A shared loop is not turned from inside: those messages are let go unheard.
        if (!core.hosted)
            while (g_main_context_iteration(core.context.get(), FALSE)) { }
        std::map<std::uint64_t, Core::Live> rest = std::move(core.live);
        for (auto& [id, entry] : rest) {
            Core::drop_timers(entry);
            core.release_body(entry);
            g_signal_handlers_disconnect_by_data(entry.message.get(), &core);
        }
        rest.clear();
        core.server = {};
        if (!core.hosted)
            while (g_main_context_iteration(core.context.get(), FALSE)) { }
    }

    static void run(std::shared_ptr<Core> core, UniqueFd listener, std::promise<Result<std::uint16_t>> started)
    {
        g_main_context_push_thread_default(core->context.get());
        auto port = open(*core, std::move(listener));
        const bool listening = bool(port);
        started.set_value(std::move(port));
        // Runs until the drain of a stop is over.
        if (listening)
            g_main_loop_run(core->loop.get());
        close(*core);
        g_main_context_pop_thread_default(core->context.get());
    }
};

void Core::end()
{
    if (drained)
        return;
    drained = true;
    drain_timer.cancel();
    if (!hosted) {
        g_main_loop_quit(loop.get());
        return;
    }
    // Closed from the loop, not from inside the signal or timer that ended the drain.
    post([core = self.lock()] {
        HttpServerRun::close(*core);
        auto stopped = std::exchange(core->on_stopped, nullptr);
        if (stopped)
            stopped();
    });
}

Result<std::unique_ptr<HttpServer>> HttpServer::create(UniqueFd listener, HttpServerOptions options)
{
    auto core = std::make_shared<Core>(std::move(options));
    core->loop = GRef<GMainLoop>::adopt(g_main_loop_new(core->context.get(), FALSE));
    core->self = core;
    std::promise<Result<std::uint16_t>> started;
    auto port = started.get_future();
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->m_core = core;
    server->m_thread = std::thread(HttpServerRun::run, core, std::move(listener), std::move(started));
    auto bound = port.get();
    if (!bound) {
        server->m_thread.join();
        return failure(std::move(bound.error()));
    }
    server->m_port = *bound;
    return server;
}

Result<std::unique_ptr<HttpServer>> HttpServer::create_here(UniqueFd listener, HttpServerOptions options)
{
    auto core = std::make_shared<Core>(std::move(options));
    core->context = GRef<GMainContext>::adopt(g_main_context_ref_thread_default());
    core->self = core;
    core->hosted = true;
    auto port = HttpServerRun::open(*core, std::move(listener));
    if (!port) {
        HttpServerRun::close(*core);
        return failure(std::move(port.error()));
    }
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->m_core = std::move(core);
    server->m_hosted = true;
    server->m_port = *port;
    return server;
}

HttpServer::~HttpServer()
{
    if (m_hosted)
        HttpServerRun::close(*m_core);
    else
        stop();
}

void HttpServer::stop(std::function<void()> stopped)
{
    Core& core = *m_core;
    if (core.closed) {
        if (stopped)
            stopped();
        return;
    }
    core.on_stopped = std::move(stopped);
    if (!core.draining)
        core.start_drain();
    // Nothing was left to go out: the server closes now rather than on the next turn of the loop.
    if (core.drained && !core.closed) {
        HttpServerRun::close(core);
        if (auto done = std::exchange(core.on_stopped, nullptr))
            done();
    }
}

void HttpServer::stop()
{
    if (!m_thread.joinable())
        return;
    Core* core = m_core.get();
    core->post([core] { core->start_drain(); });
    if (std::this_thread::get_id() == m_thread.get_id()) {
        auto thread = std::make_shared<std::thread>(std::move(m_thread));
        post_to_main([thread] { thread->join(); });
        return;
    }
    m_thread.join();
}

} // namespace quorvane_desktop::platform
