#pragma once

#include "control/control.h"
#include "platform/net/http_header.h"
#include "platform/net/http_server.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane_desktop::control {

// A body may be this long; one byte more is refused.
inline constexpr std::size_t request_body_limit = 4 * 1024 * 1024;
// The sessions a server keeps, of both paths together; a new one beyond them ends the least recently used.
inline constexpr std::size_t mcp_session_cap = 32;

// One request as the endpoint's rules read it: its head as the HTTP server took it in, and its body.
struct ControlRequest {
    std::string method;
    // The request target's path, and the text after its first "?" (none without a "?", empty for a bare one).
    std::string path;
    std::optional<std::string> query;
    // The host and port the server took the target to name: an absolute target's own, else the Host header's.
    std::string target_authority;
    // Every header line, duplicates included, in the order the server lists them.
    std::vector<platform::HttpHeader> headers;
    // Not owned: it must outlive the call.
    std::string_view body;
    // The body was longer than the limit and none of it was kept.
    bool body_over_limit = false;
};

// What the rules compare a request against: the endpoint's own port, its token (empty lets none pass) and the
// session table of its running server.
struct ControlFacts {
    std::uint16_t port = 0;
    std::string_view token;
    const ControlServer::Sessions& sessions;
    // Names the session an initialize opens.
    std::function<std::string()> make_session_id = new_session_id;
};

// A message that passed every test, and what its answer needs.
struct ControlRelay {
    // The message as the page takes it: compact JSON with its keys sorted.
    std::string message_text;
    std::string key;
    // The message's "id", or null.
    nlohmann::json id;
    // On "/mcp": the reply names the session.
    bool mcp = false;
    // An initialize on "/mcp", which opened the session of key.
    bool initialize = false;
    // A request message (with "id" and "method") gets the page's answer; any other message gets 202.
    bool request_message = false;
};

// What one request comes to: a reply now (a refusal, or the 204 of a DELETE), or a message to relay; and how the
// session table changes either way.
struct ControlDecision {
    std::variant<platform::HttpReply, ControlRelay> outcome;
    SessionChange sessions;
};

// The endpoint's rules for one request, in their order: size, host, origin, path, token, query, method, content
// type, message and session. Touches nothing: the caller applies the session change and replies or relays.
ControlDecision decide_control_request(const ControlRequest& request, const ControlFacts& facts);

// The refusal of the tests that need nothing but the head (host, origin, path and token, in that order), exactly as
// decide_control_request gives it; none when the head passes them.
std::optional<platform::HttpReply> control_head_refusal(const ControlRequest& request, const ControlFacts& facts);

// The reply to a relayed message once the page answered (or the relay failed).
struct RelayedReply {
    platform::HttpReply reply;
    // The relay's session ends: an initialize answered with an error code, or any other message with -32002.
    bool ends_session = false;
};
RelayedReply reply_to_relay(const ControlRelay& relay, RelayAnswer answer);

// Tests one request of the endpoint, hands its message to the hub page and answers it once the page did (or the
// relay failed). Runs on the endpoint's sequence and never waits there: a relayed request waits paused.
void handle_control_request(
    std::shared_ptr<platform::HttpExchange> exchange, const std::shared_ptr<ControlServer>& server);

// The head's refusal for the server, given before the request's body is read; none when the head passes.
std::optional<platform::HttpReply> refuse_control_head(
    const platform::HttpExchange& exchange, const ControlServer& server);

// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message);

// The reply with the endpoint's own headers first: Cache-Control, X-Content-Type-Options, Content-Type when there is
// a body, then extra in order. The body is written compactly with its keys sorted.
platform::HttpReply json_reply(
    unsigned status, const std::optional<nlohmann::json>& body, std::vector<platform::HttpHeader> extra = {});

// The value of the first header named name, letters compared without case.
std::optional<std::string> find_header(const std::vector<platform::HttpHeader>& headers, std::string_view name);

std::string default_session_label(const std::optional<std::string>& header);
// The first 64 characters, of which only ASCII letters, digits, "_" and "-" stay; "control" when none does.
std::string clean_session_label(std::string_view label);

} // namespace quorvane_desktop::control
