#include "control/control.h"

#include "control/request.h"
#include "platform/base/random.h"
#include "platform/threads/main_thread.h"

namespace quorvane_desktop::control {

namespace {

std::vector<std::uint8_t> draw(std::size_t count)
{
    auto bytes = platform::random_bytes(count);
    if (!bytes)
        platform::fatal("the system's random source" + (": " + bytes.error()));
    return std::move(*bytes);
}

} // namespace

std::string base64url(const std::uint8_t* bytes, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += alphabet[(bits >> held) & 0x3F];
        }
    }
    if (held > 0)
        text += alphabet[(bits << (6 - held)) & 0x3F];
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
    for (std::uint8_t byte : draw(16)) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0F];
    }
    return id;
}

Result<void> require_hub(std::string_view label, bool suite)
{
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
        if (!oldest || entry.second < oldest->second)
            oldest = &entry;
    }
    if (!oldest)
        return std::nullopt;
    return oldest->first;
}

nlohmann::json control_status(const ControlServer& server)
{
    return nlohmann::json { { "port", server.port() }, { "running", true }, { "token", server.token() },
        { "url", "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp" } };
}

ControlServer::ControlServer(std::uint16_t port, std::string token, HubLink hub, std::weak_ptr<Control> control,
    std::chrono::milliseconds relay_limit)
    : m_port(port)
    , m_hub(std::move(hub))
    , m_control(std::move(control))
    , m_relay_limit(relay_limit)
    , m_token(std::move(token))
{
}

ControlServer::~ControlServer()
{
    if (m_http)
        m_http->stop();
}

std::string ControlServer::token() const
{
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

void ControlServer::set_token(std::string token)
{
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(token);
}

bool ControlServer::token_matches(std::string_view presented) const
{
    std::lock_guard lock(m_token_mutex);
    if (m_token.empty() || presented.size() != m_token.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < m_token.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ m_token[i]);
    return difference == 0;
}

std::string ControlServer::open_session(std::size_t cap)
{
    std::lock_guard lock(m_sessions_mutex);
    if (m_sessions.size() >= cap) {
        if (auto oldest = least_recent_session(m_sessions))
            m_sessions.erase(*oldest);
    }
    auto id = new_session_id();
    m_sessions[id] = Clock::now();
    return id;
}

bool ControlServer::add_session_if_absent(const std::string& key)
{
    std::lock_guard lock(m_sessions_mutex);
    return !m_sessions.emplace(key, Clock::now()).second;
}

bool ControlServer::has_session(std::string_view key) const
{
    std::lock_guard lock(m_sessions_mutex);
    return m_sessions.find(key) != m_sessions.end();
}

void ControlServer::touch_session(std::string_view key)
{
    std::lock_guard lock(m_sessions_mutex);
    if (auto it = m_sessions.find(key); it != m_sessions.end())
        it->second = Clock::now();
}

bool ControlServer::remove_session(std::string_view key)
{
    std::lock_guard lock(m_sessions_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return false;
    m_sessions.erase(it);
    return true;
}

void ControlServer::clear_sessions()
{
    std::lock_guard lock(m_sessions_mutex);
    m_sessions.clear();
}

ControlServer::Sessions ControlServer::sessions() const
{
    std::lock_guard lock(m_sessions_mutex);
    return m_sessions;
}

Control::Control(std::uint16_t first_port, std::chrono::milliseconds limit)
    : m_first_port(first_port)
    , m_relay_limit(limit)
{
}

Control::~Control()
{
    shut_down();
}

Result<nlohmann::json> Control::start(HubLink hub)
{
    std::lock_guard server_lock(m_server_mutex);
    if (m_server)
        return control_status(*m_server);

    std::unique_ptr<platform::HttpServer> http;
    std::uint16_t port = 0;
    // The server is built before it can reach its endpoint, which is made only once a port was found; until then
    // its requests go unanswered.
    struct Endpoint {
        std::mutex mutex;
        std::weak_ptr<ControlServer> server;
    };
    auto endpoint = std::make_shared<Endpoint>();
    for (int i = 0; i < control_port_count && !http; ++i) {
        port = std::uint16_t(m_first_port + i);
        auto listener = platform::listen_on_loopback(port, 128);
        if (!listener)
            continue;
        auto made = platform::HttpServer::create(std::move(*listener),
            platform::HttpServerOptions { .body_limit = request_body_limit,
                .server_name = "quorvane-control",
                .on_request = [endpoint](std::shared_ptr<platform::HttpExchange> exchange) {
                    std::shared_ptr<ControlServer> server;
                    {
                        std::lock_guard lock(endpoint->mutex);
                        server = endpoint->server.lock();
                    }
                    if (server && !server->stopped())
                        handle_control_request(std::move(exchange), std::move(server));
                } });
        if (made)
            http = std::move(*made);
    }
    if (!http)
        return failure("no free port near 47615");

    std::string token;
    {
        std::lock_guard token_lock(m_token_mutex);
        if (!m_token)
            m_token = new_control_token();
        token = *m_token;
    }
    auto server = std::shared_ptr<ControlServer>(
        new ControlServer(port, std::move(token), std::move(hub), weak_from_this(), m_relay_limit));
    server->m_http = std::move(http);
    {
        std::lock_guard lock(endpoint->mutex);
        endpoint->server = server;
    }
    auto status = control_status(*server);
    m_server = std::move(server);
    return status;
}

void Control::stop()
{
    std::shared_ptr<ControlServer> server;
    {
        std::lock_guard server_lock(m_server_mutex);
        server = std::move(m_server);
        if (server) {
            server->mark_stopped();
            server->clear_sessions();
        }
    }
    // The last share, when no request holds one, stops the server here, outside the lock.
}

nlohmann::json Control::status() const
{
    std::lock_guard server_lock(m_server_mutex);
    if (m_server)
        return control_status(*m_server);
    return nlohmann::json { { "running", false } };
}

std::string Control::new_token()
{
    auto token = new_control_token();
    {
        std::lock_guard token_lock(m_token_mutex);
        m_token = token;
    }
    std::lock_guard server_lock(m_server_mutex);
    if (m_server) {
        m_server->set_token(token);
        m_server->clear_sessions();
    }
    return token;
}

bool Control::drop_session(std::string_view key)
{
    std::lock_guard server_lock(m_server_mutex);
    return m_server && m_server->remove_session(key);
}

bool Control::add_relay(std::uint64_t id, RelaySender sender)
{
    std::lock_guard lock(m_pending_mutex);
    if (m_shutting_down)
        return false;
    m_pending[id] = std::move(sender);
    return true;
}

std::optional<RelaySender> Control::take_relay(std::uint64_t id)
{
    std::lock_guard lock(m_pending_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return std::nullopt;
    auto sender = std::move(it->second);
    m_pending.erase(it);
    return sender;
}

void Control::fail_relay(std::uint64_t id, std::string why)
{
    if (auto sender = take_relay(id))
        (*sender)(failure(std::move(why)));
}

std::size_t Control::waiting_relays() const
{
    std::lock_guard lock(m_pending_mutex);
    return m_pending.size();
}

void Control::shut_down()
{
    std::map<std::uint64_t, RelaySender> waiting;
    {
        std::lock_guard lock(m_pending_mutex);
        m_shutting_down = true;
        waiting.swap(m_pending);
    }
    for (auto& [id, sender] : waiting)
        sender(failure("the shell is quitting"));
    waiting.clear();
    stop();
}

} // namespace quorvane_desktop::control
