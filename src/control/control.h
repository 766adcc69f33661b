#pragma once

#include "platform/base/result.h"
#include "platform/net/http_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::control {

inline constexpr std::uint16_t first_control_port = 47615;
inline constexpr int control_port_count = 20;
inline constexpr std::chrono::milliseconds relay_limit { 120000 };

// What the hub page answered for one relayed message (none for an answer of null), or why no answer came.
using RelayAnswer = Result<std::optional<nlohmann::json>>;
// The one way a waiting relay hears its answer; whoever takes it from the waiting relays calls it, once.
using RelaySender = std::function<void(RelayAnswer)>;

// Hands one relayed message to the hub page. Called on the server's thread; it must not wait. The page answers
// later through the relay id; a hand-over that cannot be made fails the relay through Control at once.
using HubLink = std::function<void(std::uint64_t relay_id, const nlohmann::json& message, const std::string& key)>;

class Control;

// The running endpoint: its HTTP server, its copy of the token and its sessions. Shared by Control and every
// request still being answered, so that a stop lets those requests finish; the last share stops the server.
class ControlServer {
public:
    using Clock = std::chrono::steady_clock;
    using Sessions = std::map<std::string, Clock::time_point, std::less<>>;

    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string token() const;
    void set_token(std::string token);
    // Whether presented is the token; the time it takes tells nothing but the token's length.
    bool token_matches(std::string_view presented) const;

    // One operation on the session map each, under its lock.
    // A new MCP session, after the least recently used one went when cap or more were held.
    std::string open_session(std::size_t cap);
    // Adds key with the time of now when it is absent; true when it was there already.
    bool add_session_if_absent(const std::string& key);
    bool has_session(std::string_view key) const;
    void touch_session(std::string_view key);
    bool remove_session(std::string_view key);
    void clear_sessions();
    Sessions sessions() const;

    const HubLink& hub() const { return m_hub; }
    std::weak_ptr<Control> control() const { return m_control; }
    std::chrono::milliseconds relay_limit() const { return m_relay_limit; }

    // Requests that come after a stop are left unanswered and get the server's empty 500.
    bool stopped() const { return m_stopped.load(); }
    void mark_stopped() { m_stopped = true; }

private:
    friend class Control;
    ControlServer(std::uint16_t port, std::string token, HubLink hub, std::weak_ptr<Control> control,
        std::chrono::milliseconds relay_limit);

    std::unique_ptr<platform::HttpServer> m_http;
    std::uint16_t m_port;
    HubLink m_hub;
    std::weak_ptr<Control> m_control;
    std::chrono::milliseconds m_relay_limit;
    std::atomic<bool> m_stopped { false };

    mutable std::mutex m_token_mutex;
    std::string m_token;

    mutable std::mutex m_sessions_mutex;
    Sessions m_sessions;
};

// The local control endpoint's state: the bearer token, the running server and the relays waiting for the hub
// page. Each of the three has a lock of its own; only the server lock is ever held while another is taken (the
// token's, then the running server's token or session lock), so that two starts never bind two ports.
class Control : public std::enable_shared_from_this<Control> {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::control::Control";

    // Ports are tried from first_port on; tests move them out of the way of a running shell.
    explicit Control(std::uint16_t first_port = first_control_port, std::chrono::milliseconds limit = relay_limit);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The status object of the running endpoint, started on the first free port of twenty unless it runs already.
    Result<nlohmann::json> start(HubLink hub);
    // Requests being answered finish; the token, the relay ids and the waiting relays stay.
    void stop();
    // The status object, or the stopped form.
    nlohmann::json status() const;
    // A fresh token that from now on alone passes; every session ends.
    std::string new_token();
    bool drop_session(std::string_view key);

    // The relay ids: 1, 2, ... for the whole process.
    std::uint64_t next_relay_id() { return ++m_next_id; }
    // Records a waiting relay; false once the shell is going, and then nothing waits.
    bool add_relay(std::uint64_t id, RelaySender sender);
    // Takes the waiting relay out, so that exactly one answer reaches it.
    std::optional<RelaySender> take_relay(std::uint64_t id);
    // Fails the relay when it still waits.
    void fail_relay(std::uint64_t id, std::string why);
    std::size_t waiting_relays() const;

    // When the shell goes: every waiting relay fails and is answered, then the endpoint stops and its thread ends.
    void shut_down();

private:
    std::uint16_t m_first_port;
    std::chrono::milliseconds m_relay_limit;

    mutable std::mutex m_token_mutex;
    std::optional<std::string> m_token;

    mutable std::mutex m_server_mutex;
    std::shared_ptr<ControlServer> m_server;

    mutable std::mutex m_pending_mutex;
    std::map<std::uint64_t, RelaySender> m_pending;
    bool m_shutting_down = false;

    std::atomic<std::uint64_t> m_next_id { 0 };
};

// 43 characters of unpadded base64url over 32 random bytes.
std::string new_control_token();
// 32 lower-case hexadecimal digits over 16 random bytes.
std::string new_session_id();
std::string base64url(const std::uint8_t* bytes, std::size_t size);

// The key of the oldest last use; the first met in the map's order among equals.
std::optional<std::string> least_recent_session(const ControlServer::Sessions& sessions);

// The status object of a running endpoint.
nlohmann::json control_status(const ControlServer& server);

// The refusals of the hub commands: outside the suite, and from any window but the hub.
Result<void> require_hub(std::string_view label, bool suite);

} // namespace quorvane_desktop::control
