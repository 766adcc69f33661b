/*
 * Runs the local control endpoint: a loopback HTTP server whose requests are relayed to the hub
 * page and answered later by relay id. Control is the front for other threads. Each of its calls
 * posts a lambda to a lazily made Sequence and returns a future. The Endpoint lives only on that
 * sequence and holds the token, the running ControlServer, the stopped servers still draining, and
 * the pending relays, each guarded by a timer. Stop moves the running server to the stopped list
 * and retires it once no relayed request is in flight; shut_down calls its ended callback only
 * after every stopped server has drained.
 */
#include "control/control.h"

#include "control/request.h"
#include "platform/base/random.h"
#include "platform/base/sodium.h"
#include "platform/threads/main_thread.h"

#include <utility>

namespace quorvane_desktop::control {

namespace {

std::vector<std::uint8_t> draw(std::size_t count)
{
    auto bytes = platform::random_bytes(count);
    // Without random bytes no token or session id can be made, so a failing source ends the
    // process.
    if (!bytes)
        platform::fatal("the system's random source" + (": " + bytes.error()));
    return std::move(*bytes);
}

} // namespace

std::string base64url(const std::uint8_t* bytes, std::size_t size)
{
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length counts the terminating NUL, which the string holds beyond its size.
    std::string text(sodium_base64_ENCODED_LEN(size, variant) - 1, '\0');
    platform::sodium("the control endpoint could not be initialized")
        .bin2base64(text.data(), text.size() + 1, bytes, size, variant);
    return text;
}

std::string new_control_token()
{
    auto bytes = draw(32);
    return base64url(bytes.data(), bytes.size());
}

std::string new_session_id()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 16 bytes give 32
    // characters.
    for (std::uint8_t byte : draw(16)) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0F];
    }
    return id;
}

Result<void> require_hub(std::string_view label, bool suite)
{
    // The suite check comes first, so outside the suite even the hub window gets "off".
    if (!suite)
        return failure("off: not the suite");
    if (label != "main")
        return failure("not_allowed: only the hub");
    return {};
}

std::optional<std::string> least_recent_session(const ControlServer::Sessions& sessions)
{
    const ControlServer::Sessions::value_type* oldest = nullptr;
    for (const auto& entry : sessions) {
        // The strict comparison keeps the first entry met among equal times, and the map is
        // ordered by key, so a tie goes to the smallest key.
        if (!oldest || entry.second < oldest->second)
            oldest = &entry;
    }
    if (!oldest)
        return std::nullopt;
    return oldest->first;
}

nlohmann::json control_status(std::uint16_t port, const std::string& token)
{
    return nlohmann::json { { "port", port }, { "running", true }, { "token", token },
        { "url", "http://127.0.0.1:" + std::to_string(port) + "/mcp" } };
}

ControlServer::ControlServer(Endpoint& endpoint, std::uint16_t port, HubLink hub)
    : m_endpoint(endpoint)
    , m_port(port)
    , m_hub(std::move(hub))
{
}

bool token_matches(std::string_view token, std::string_view presented)
{
    // An empty token never matches, so an empty presented value cannot pass, and a wrong length
    // returns before any character is compared.
    if (token.empty() || presented.size() != token.size())
        return false;
    unsigned char difference = 0;
    // Every character is compared with no early exit, and the differences are ORed together, so a
    // mismatch at any position takes the same time.
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
    return difference == 0;
}

void apply_session_change(
    ControlServer::Sessions& sessions, const SessionChange& change, platform::Clock::time_point now)
{
    // ends is erased before used is inserted, so a change naming the same key in both leaves that
    // key in with a fresh time.
    if (change.ends)
        sessions.erase(*change.ends);
    if (change.used)
        sessions.insert_or_assign(*change.used, now);
}

void ControlServer::change_sessions(const SessionChange& change)
{
    apply_session_change(m_sessions, change, m_endpoint.clock().now());
}

bool ControlServer::remove_session(std::string_view key)
{
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return false;
    m_sessions.erase(it);
    return true;
}

void ControlServer::request_ended()
{
    // The guard keeps the count from wrapping if ended is reported more often than began.
    if (m_in_flight > 0)
        --m_in_flight;
    // A stopped server whose last relayed request just ended is retired here; Endpoint::stop
    // handles the case where none were in flight.
    if (m_stopped && m_in_flight == 0)
        m_endpoint.retire(*this);
}

Endpoint::Endpoint(
    platform::Sequence& sequence, std::uint16_t first_port, std::chrono::milliseconds limit, platform::Clock& clock)
    : m_sequence(sequence)
    , m_first_port(first_port)
    , m_relay_limit(limit)
    , m_clock(clock)
{
}

// The kernel's queue of connections the endpoint has not taken yet (the system caps it at its own maximum). A flood of
// connections, which the endpoint drops once it takes them, must not fill it: the kernel then turns newcomers away,
// and a good client's connection waits a second or more for its next try.
constexpr int listen_backlog = 4096;

Result<nlohmann::json> Endpoint::start(HubLink hub)
{
    // Starting while already running returns the current status and drops the hub link passed in.
    if (m_running)
        return status();
    auto server = std::make_shared<ControlServer>(*this, 0, std::move(hub));
    // The handlers hold the server weakly, so the HTTP server's callbacks do not keep it alive.
    // Once it is gone or stopped, a request gets no handling.
    std::weak_ptr<ControlServer> weak = server;
    // Ports are tried in turn from m_first_port until one both listens and yields a server: if
    // 47615 is taken, 47616 is tried next, up to twenty ports in all.
    for (int i = 0; i < control_port_count && !server->m_http; ++i) {
        const auto port = std::uint16_t(m_first_port + i);
        auto listener = platform::listen_on_loopback(port, listen_backlog);
        if (!listener)
            continue;
        auto made = platform::HttpServer::create_here(std::move(*listener),
            platform::HttpServerOptions { .body_limit = request_body_limit,
                .server_name = "quorvane-control",
                .on_request =
                    [weak](std::shared_ptr<platform::HttpExchange> exchange) {
                        auto held = weak.lock();
                        if (held && !held->stopped())
                            handle_control_request(std::move(exchange), held);
                    },
                .on_head = [weak](const platform::HttpExchange& exchange) -> std::optional<platform::HttpReply> {
                    auto held = weak.lock();
                    if (!held || held->stopped())
                        return std::nullopt;
                    return refuse_control_head(exchange, *held);
                },
                .clock = &m_clock });
        if (made) {
            server->m_http = std::move(*made);
            server->m_port = port;
        }
    }
    if (!server->m_http)
        return failure("no free port near 47615");
    // The token is made once for each Endpoint and kept across stop and start; only set_token
    // replaces it. It is set before m_running, so status always finds it.
    if (!m_token)
        m_token = new_control_token();
    m_running = std::move(server);
    return status();
}

void Endpoint::stop()
{
    // m_running is emptied first, so status reports stopped at once and a later start builds a new
    // server.
    auto server = std::move(m_running);
    if (!server)
        return;
    server->m_stopped = true;
    server->clear_sessions();
    m_stopped.push_back(server);
    // With requests still in flight, request_ended retires the server when the last one ends.
    if (server->m_in_flight == 0)
        retire(*server);
}

void Endpoint::retire(ControlServer& server)
{
    if (!server.m_http)
        return;
    // The answers already given go out within the drain; then the server goes.
    server.m_http->stop([this, gone = &server] {
        std::erase_if(m_stopped, [gone](const auto& held) { return held.get() == gone; });
        check_ended();
    });
}

nlohmann::json Endpoint::status() const
{
    if (m_running)
        return control_status(m_running->port(), *m_token);
    return nlohmann::json { { "running", false } };
}

void Endpoint::set_token(std::string token)
{
    m_token = std::move(token);
    // A new token ends every session of the running server, so only requests that present the new
    // token pass from here on.
    if (m_running)
        m_running->clear_sessions();
}

bool Endpoint::drop_session(std::string_view key)
{
    return m_running && m_running->remove_session(key);
}

void Endpoint::relay(ControlServer& server, std::string message_text, std::string key, RelaySender done)
{
    // done is called at once with the failure, and no relay id is taken.
    if (m_shutting_down || !server.hub())
        return done(failure("the shell is quitting"));
    // Ids start at 1 and only grow for this Endpoint, so an id is never handed out twice.
    const std::uint64_t id = ++m_next_id;
    // Whichever comes first, the page's answer or this timer, finds the id in m_pending; the later
    // one finds nothing and does nothing.
    auto limit = m_clock.call_after(m_sequence.context(), m_relay_limit,
        [this, id] { answer_relay(id, failure("the hub did not answer in time")); });
    // The relay is registered before the hub is called, so any answer that comes back through
    // answer_relay finds it.
    m_pending.emplace(id, Waiting { std::move(done), std::move(limit) });
    server.hub()(id, std::move(message_text), std::move(key));
}

void Endpoint::answer_relay(std::uint64_t id, RelayAnswer answer)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // done is moved out and the entry erased before the call, so done reaches its caller exactly
    // once, even if it calls back into the endpoint.
    auto done = std::move(it->second.done);
    m_pending.erase(it);
    done(std::move(answer));
}

void Endpoint::shut_down(std::function<void()> ended)
{
    m_shutting_down = true;
    m_ended = std::move(ended);
    // m_pending is emptied before any done runs, so an answer that arrives during the loop finds
    // nothing to answer.
    auto waiting = std::exchange(m_pending, {});
    for (auto& [id, relay] : waiting)
        relay.done(failure("the shell is quitting"));
    waiting.clear();
    stop();
    // This ends things at once when no server was stopped or all stopped servers have already
    // drained; otherwise the retire callback calls it later.
    check_ended();
}

void Endpoint::check_ended()
{
    // ended runs only after shut_down, with no running server and every stopped one drained;
    // exchange makes sure it runs once.
    if (!m_shutting_down || m_running || !m_stopped.empty() || !m_ended)
        return;
    auto ended = std::exchange(m_ended, nullptr);
    ended();
}

Control::Control(std::uint16_t first_port, std::chrono::milliseconds limit, platform::Clock& clock)
    : m_first_port(first_port)
    , m_relay_limit(limit)
    , m_clock(clock)
{
}

Control::~Control()
{
    shut_down();
}

platform::Sequence& Control::sequence()
{
    // The first call from any thread makes the sequence. The Endpoint is made by the sequence's
    // first task, so it exists before any later post runs, and m_sequence_made tells shut_down
    // that there is a sequence to end.
    std::call_once(m_started, [this] {
        m_sequence = std::make_unique<platform::Sequence>();
        m_sequence->post(
            [this] { m_endpoint = std::make_unique<Endpoint>(*m_sequence, m_first_port, m_relay_limit, m_clock); });
        m_sequence_made = true;
    });
    return *m_sequence;
}

template <class T, class Fn> std::future<T> Control::ask(Fn fn, T otherwise)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // After shut_down has reset the endpoint, the queued call answers with otherwise instead.
    auto answer = [this, promise, fn = std::move(fn), otherwise]() mutable {
        // Gone once the endpoint was shut down.
        if (m_endpoint)
            promise->set_value(fn(*m_endpoint));
        else
            promise->set_value(std::move(otherwise));
    };
    // A post the sequence refuses still gets an answer, so no caller waits on its future forever.
    if (!sequence().post(std::move(answer)))
        promise->set_value(std::move(otherwise));
    return future;
}

std::future<Result<nlohmann::json>> Control::start(HubLink hub)
{
    return ask<Result<nlohmann::json>>(
        [hub = std::move(hub)](Endpoint& endpoint) mutable { return endpoint.start(std::move(hub)); },
        failure("the shell is quitting"));
}

std::future<void> Control::stop()
{
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    // stop has no result to carry, so it fulfils its own promise instead of going through ask,
    // whether or not the endpoint still exists.
    if (!sequence().post([this, promise] {
            if (m_endpoint)
                m_endpoint->stop();
            promise->set_value();
        }))
        promise->set_value();
    return future;
}

std::future<nlohmann::json> Control::status()
{
    return ask<nlohmann::json>(
        [](Endpoint& endpoint) { return endpoint.status(); }, nlohmann::json { { "running", false } });
}

std::future<std::string> Control::new_token()
{
    // The token is drawn on the caller's thread and returned even when the sequence has ended and
    // no endpoint takes it.
    auto token = new_control_token();
    return ask<std::string>(
        [token](Endpoint& endpoint) {
            endpoint.set_token(token);
            return token;
        },
        token);
}

std::future<bool> Control::drop_session(std::string key)
{
    return ask<bool>([key = std::move(key)](Endpoint& endpoint) { return endpoint.drop_session(key); }, false);
}

void Control::answer_relay(std::uint64_t id, RelayAnswer answer)
{
    // No future here: the answer is dropped if the endpoint is gone or the post is refused.
    sequence().post([this, id, answer = std::move(answer)]() mutable {
        if (m_endpoint)
            m_endpoint->answer_relay(id, std::move(answer));
    });
}

std::future<std::size_t> Control::waiting_relays()
{
    return ask<std::size_t>([](Endpoint& endpoint) { return endpoint.waiting_relays(); }, 0);
}

void Control::shut_down()
{
    // A Control that was never used has no sequence and nothing to shut down.
    if (!m_sequence_made.load())
        return;
    std::promise<void> ended;
    auto done = ended.get_future();
    // ended is captured by reference. It is set either at once when there is no endpoint, or from
    // the endpoint's ended callback once every stopped server has drained.
    const bool posted = m_sequence->post([this, &ended] {
        if (!m_endpoint) {
            ended.set_value();
            return;
        }
        m_endpoint->shut_down([this, &ended] {
            // The endpoint goes on its own sequence, after the call that ended it.
            m_sequence->post([this] { m_endpoint.reset(); });
            ended.set_value();
        });
    });
    if (posted)
        done.wait();
    m_sequence->stop();
}

} // namespace quorvane_desktop::control
