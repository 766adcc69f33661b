#pragma once

#include "control/control.h"
#include "platform/net/http_header.h"
#include "platform/net/http_server.h"

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::control {

// A body may be this long; one byte more is refused.
inline constexpr std::size_t request_body_limit = 4 * 1024 * 1024;
// The sessions a server keeps, of both paths together; a new one beyond them ends the least recently used.
inline constexpr std::size_t mcp_session_cap = 32;

// Tests one request of the endpoint, hands its message to the hub page and answers it once the page did (or the
// relay failed). Runs on the endpoint's sequence and never waits there: a relayed request waits paused.
void handle_control_request(
    std::shared_ptr<platform::HttpExchange> exchange, const std::shared_ptr<ControlServer>& server);

// The refusal of a request whose head alone fails the endpoint's tests (host, origin, path, token, in that order),
// given before its body is read; none when the head passes them.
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
