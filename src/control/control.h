#pragma once

#include "platform/base/result.h"
#include "platform/net/http_server.h"
#include "platform/threads/clock.h"
#include "platform/threads/sequence.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::control {

inline constexpr std::uint16_t first_control_port = 47615;
inline constexpr int control_port_count = 20;
inline constexpr std::chrono::milliseconds relay_limit { 120000 };

// What the hub page answered for one relayed message (none for an answer of null), or why no answer came.
using RelayAnswer = Result<std::optional<nlohmann::json>>;
// The one way a waiting relay hears its answer; whoever takes it from the waiting relays calls it, once.
using RelaySender = std::function<void(RelayAnswer)>;

// Hands one relayed message, as its compact JSON text, to the hub page. Called on the endpoint's sequence; it must not
// wait. The page answers later through the relay id; a hand-over that cannot be made fails the relay through Control
// at once.
using HubLink = std::function<void(std::uint64_t relay_id, std::string message_text, std::string key)>;

class Endpoint;

// How a request changes the session table: ends leaves it first, then used goes in, or stays, with the time of now.
struct SessionChange {
    std::optional<std::string> ends;
    std::optional<std::string> used;
};

// One started HTTP server of the endpoint and its sessions. Lives on the endpoint's sequence and is touched only
// there; request handlers hold it weakly. A stopped server answers its requests still waiting for the page, then
// drains and goes.
class ControlServer {
public:
    using Clock = std::chrono::steady_clock;
    using Sessions = std::map<std::string, platform::Clock::time_point, std::less<>>;

    ControlServer(Endpoint& endpoint, std::uint16_t port, HubLink hub);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const { return m_port; }

    // Applies change at the time of the endpoint's clock.
    void change_sessions(const SessionChange& change);
    bool remove_session(std::string_view key);
    void clear_sessions() { m_sessions.clear(); }
    const Sessions& sessions() const { return m_sessions; }

    const HubLink& hub() const { return m_hub; }
    Endpoint& endpoint() const { return m_endpoint; }

    // Requests that come after a stop are left unanswered and get the server's empty 500.
    bool stopped() const { return m_stopped; }

    // A relayed request of this server began or ended; a stopped server goes once none is left.
    void request_began() { ++m_in_flight; }
    void request_ended();

private:
    friend class Endpoint;

    Endpoint& m_endpoint;
    std::unique_ptr<platform::HttpServer> m_http;
    std::uint16_t m_port;
    HubLink m_hub;
    bool m_stopped = false;
    std::size_t m_in_flight = 0;
    Sessions m_sessions;
};

// Everything of the control endpoint that changes, owned by its sequence and touched only there: the bearer token,
// the running server, stopped servers whose requests still wait, the waiting relays and their ids. Nothing here
// takes a lock: others post to the sequence.
class Endpoint {
public:
    Endpoint(platform::Sequence& sequence, std::uint16_t first_port, std::chrono::milliseconds limit,
        platform::Clock& clock);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    Result<nlohmann::json> start(HubLink hub);
    void stop();
    nlohmann::json status() const;
    void set_token(std::string token);
    bool drop_session(std::string_view key);
    const std::optional<std::string>& token() const { return m_token; }
    platform::Clock& clock() const { return m_clock; }

    // Gives the message a relay id and hands it to the hub page; done hears the page's answer, or the failure when
    // the page cannot be reached or does not answer within the relay limit.
    void relay(ControlServer& server, std::string message_text, std::string key, RelaySender done);
    // Takes the waiting relay out, so that exactly one answer reaches it, and gives it answer.
    void answer_relay(std::uint64_t id, RelayAnswer answer);
    std::size_t waiting_relays() const { return m_pending.size(); }

    // Every waiting relay fails and is answered, the servers stop; ended is called once the last one went.
    void shut_down(std::function<void()> ended);

private:
    friend class ControlServer;
    void retire(ControlServer& server);
    void check_ended();

    struct Waiting {
        RelaySender done;
        platform::Timer limit;
    };

    platform::Sequence& m_sequence;
    std::uint16_t m_first_port;
    std::chrono::milliseconds m_relay_limit;
    platform::Clock& m_clock;
    std::optional<std::string> m_token;
    std::shared_ptr<ControlServer> m_running;
    std::vector<std::shared_ptr<ControlServer>> m_stopped;
    std::map<std::uint64_t, Waiting> m_pending;
    std::uint64_t m_next_id = 0;
    bool m_shutting_down = false;
    std::function<void()> m_ended;
};

// The local control endpoint as the hub commands see it. Each call is queued on the endpoint's own sequence in the
// order made and answered from there through its future, so no caller holds a lock or waits for a drain; the
// sequence starts with the first call and ends with shut_down. Any thread but the sequence's.
class Control : public std::enable_shared_from_this<Control> {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::control::Control";

    // Ports are tried from first_port on; tests move them out of the way of a running shell, and give their clock.
    explicit Control(std::uint16_t first_port = first_control_port, std::chrono::milliseconds limit = relay_limit,
        platform::Clock& clock = platform::Clock::steady());
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The status object of the running endpoint, started on the first free port of twenty unless it runs already.
    std::future<Result<nlohmann::json>> start(HubLink hub);
    // Requests being answered finish; the token, the relay ids and the waiting relays stay.
    std::future<void> stop();
    // The status object, or the stopped form.
    std::future<nlohmann::json> status();
    // A fresh token that from now on alone passes; every session ends.
    std::future<std::string> new_token();
    std::future<bool> drop_session(std::string key);
    // The hub page's answer for a relay, or why it cannot come; nothing happens when the relay no longer waits.
    void answer_relay(std::uint64_t id, RelayAnswer answer);
    void fail_relay(std::uint64_t id, std::string why) { answer_relay(id, failure(std::move(why))); }
    std::future<std::size_t> waiting_relays();

    // When the shell goes: every waiting relay fails and is answered, then the endpoint stops and its sequence ends.
    void shut_down();

private:
    // Runs fn with the endpoint on the sequence; the future holds its result, or otherwise when the sequence ended.
    template <class T, class Fn> std::future<T> ask(Fn fn, T otherwise);
    platform::Sequence& sequence();

    std::uint16_t m_first_port;
    std::chrono::milliseconds m_relay_limit;
    platform::Clock& m_clock;
    std::once_flag m_started;
    std::atomic<bool> m_sequence_made { false };
    std::unique_ptr<platform::Sequence> m_sequence;
    // Made and dropped on the sequence.
    std::unique_ptr<Endpoint> m_endpoint;
};

// 43 characters of unpadded base64url over 32 random bytes.
std::string new_control_token();
// 32 lower-case hexadecimal digits over 16 random bytes.
std::string new_session_id();
std::string base64url(const std::uint8_t* bytes, std::size_t size);

// The key of the oldest last use; the first met in the map's order among equals.
std::optional<std::string> least_recent_session(const ControlServer::Sessions& sessions);
void apply_session_change(
    ControlServer::Sessions& sessions, const SessionChange& change, platform::Clock::time_point now);

// Whether presented is the token, which must not be empty; the time it takes tells nothing but the token's length.
bool token_matches(std::string_view token, std::string_view presented);

// The status object of a running endpoint.
nlohmann::json control_status(std::uint16_t port, const std::string& token);

// The refusals of the hub commands: outside the suite, and from any window but the hub.
Result<void> require_hub(std::string_view label, bool suite);

} // namespace quorvane_desktop::control
