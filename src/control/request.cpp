/*
 * Turns one HTTP request of the control endpoint into either an immediate reply or a message
 * relayed to the hub page. request_of and facts_of copy the exchange and the server into plain
 * values. decide_control_request tests them without side effects and returns a ControlDecision.
 * handle_control_request applies its session change, then replies or relays. reply_to_relay later
 * builds the HTTP reply from the page's answer and says whether the session ends.
 * control_head_refusal runs the head tests alone, so refuse_control_head can refuse before any
 * body is read.
 */
#include "control/request.h"

#include "platform/base/ascii.h"
#include "platform/json/json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorvane_desktop::control {

namespace {

constexpr int server_error = -32000;

std::size_t count_headers(const std::vector<platform::HttpHeader>& headers, std::string_view name)
{
    // Counts every header of that name without case, so "host" and "HOST" both add to the count of
    // Host headers.
    return std::size_t(std::count_if(headers.begin(), headers.end(),
        [name](const platform::HttpHeader& header) { return platform::equal_ignoring_ascii_case(header.name, name); }));
}

bool is_own_host(std::string host, std::uint16_t port)
{
    host = platform::to_ascii_lower(std::move(host));
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool content_type_passes(std::string type)
{
    type = platform::to_ascii_lower(std::move(type));
    constexpr std::string_view json = "application/json";
    if (type == json)
        return true;
    // Parameters must follow a ";" or a space. "application/json; charset=utf-8" passes,
    // "Application/JSON" passes after lowering, and "application/jsonx" fails.
    return type.size() > json.size() && type.starts_with(json)
        && (type[json.size()] == ';' || type[json.size()] == ' ');
}

// The code of the answer's "error", when it is an integer that fits a signed 64-bit number.
std::optional<std::int64_t> error_code(const nlohmann::json& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return std::nullopt;
    auto code = error->find("code");
    if (code == error->end())
        return std::nullopt;
    // An unsigned code above the signed maximum, such as 2^63, gives none. A floating-point code
    // such as 1.0 is neither unsigned nor integer, so it gives none too.
    if (code->is_number_unsigned()) {
        auto value = code->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(value);
    }
    if (code->is_number_integer())
        return code->get<std::int64_t>();
    return std::nullopt;
}

ControlDecision refusal(unsigned status, const nlohmann::json& id, int code, std::string_view message,
    std::vector<platform::HttpHeader> extra = {})
{
    return ControlDecision { .outcome = json_reply(status, rpc_error(id, code, message), std::move(extra)) };
}

ControlRequest request_of(const platform::HttpExchange& exchange)
{
    return ControlRequest { .method = exchange.method(),
        .path = exchange.path(),
        .query = exchange.query(),
        .target_authority = exchange.target_authority(),
        .headers = exchange.headers(),
        .body = exchange.body(),
        .body_over_limit = exchange.body_over_limit() };
}

ControlFacts facts_of(const ControlServer& server)
{
    const auto& token = server.endpoint().token();
    // Without a token the facts carry an empty view, which token_matches compares against.
    return ControlFacts { .port = server.port(),
        .token = token ? std::string_view(*token) : std::string_view(),
        .sessions = server.sessions() };
}

} // namespace

std::optional<platform::HttpReply> control_head_refusal(const ControlRequest& request, const ControlFacts& facts)
{
    const auto& headers = request.headers;
    auto refuse = [](unsigned status, std::string_view message, std::vector<platform::HttpHeader> extra = {}) {
        return json_reply(status, rpc_error(nullptr, server_error, message), std::move(extra));
    };
    // libsoup takes the last of several Host headers and an absolute target's own host, so both are checked and
    // only one Host header passes.
    const auto host = find_header(headers, "Host");
    // Both the single Host header and the server's target authority must name this host and port.
    // A second Host header fails even when both name the right host.
    if (count_headers(headers, "Host") != 1 || !is_own_host(host.value_or(""), facts.port)
        || !is_own_host(request.target_authority, facts.port))
        return refuse(403, "Forbidden host");

    // Any Origin header is refused, whatever its value.
    if (find_header(headers, "Origin"))
        return refuse(403, "Requests from web pages are refused");

    if (request.path != "/control" && request.path != "/mcp")
        return refuse(404, "Not found");

    auto authorization = find_header(headers, "Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched with case, so "bearer xyz" is refused. The token is the rest of the
    // value after "Bearer ".
    if (!authorization || !authorization->starts_with(scheme)
        || !token_matches(facts.token, std::string_view(*authorization).substr(scheme.size()))) {
        return refuse(401, "A valid token is needed (Authorization: Bearer …)",
            { { "WWW-Authenticate", "Bearer realm=\"Quorvane Vantry\"" } });
    }
    return std::nullopt;
}

ControlDecision decide_control_request(const ControlRequest& request, const ControlFacts& facts)
{
    // Size comes first, so an oversized body gets 413 even when its head would also be refused.
    if (request.body_over_limit)
        return refusal(413, nullptr, server_error, "Too large");

    if (auto refused = control_head_refusal(request, facts))
        return ControlDecision { .outcome = std::move(*refused) };
    const bool mcp = request.path == "/mcp";

    // The query is tested after the head, so an unauthorized request with a query gets 401, not
    // 400. An empty query after a bare "?" is still refused.
    if (request.query)
        return refusal(400, nullptr, server_error, "No query strings");

    const auto& headers = request.headers;
    const auto session_header = find_header(headers, "Mcp-Session-Id");
    const std::string method = platform::to_ascii_upper(request.method);
    if (method == "GET") {
        return refusal(405, nullptr, server_error, "No event stream here: POST JSON-RPC messages",
            { { "Allow", "POST, DELETE" } });
    }
    // DELETE exists only on "/mcp". On "/control" it falls through to the 405 below with "Allow:
    // POST".
    if (method == "DELETE" && mcp) {
        if (session_header && facts.sessions.contains(*session_header))
            return ControlDecision { .outcome = json_reply(204, std::nullopt),
                .sessions = { .ends = *session_header } };
        return refusal(404, nullptr, server_error, "No such session");
    }
    if (method != "POST")
        return refusal(405, nullptr, server_error, "POST only", { { "Allow", mcp ? "POST, DELETE" : "POST" } });

    if (!content_type_passes(find_header(headers, "Content-Type").value_or("")))
        return refusal(415, nullptr, server_error, "Content-Type must be application/json");

    auto document = platform::json::parse_strict(request.body);
    if (!document)
        return refusal(400, nullptr, -32700, "Parse error");
    if (document->is_array())
        return refusal(400, nullptr, -32600, "Batches are not supported");
    if (!document->is_object())
        return refusal(400, nullptr, -32600, "Invalid request");
    // nlohmann::json keeps object members in a std::map, so the dump below writes them sorted by
    // key.
    const nlohmann::json message = platform::json::to_map(*document);

    ControlRelay relay { .mcp = mcp };
    // Without an "id" member, relay.id stays JSON null, and error replies carry "id": null.
    if (auto id = message.find("id"); id != message.end())
        relay.id = *id;
    relay.initialize = mcp && message.contains("method") && message["method"] == "initialize";
    relay.request_message = message.contains("id") && message.contains("method");

    SessionChange change;
    // Fullness is judged before the request's own session is added. With 32 sessions, an
    // initialize names the least recently used one to end, so the table can stay at the cap.
    const bool full = facts.sessions.size() >= mcp_session_cap;
    if (relay.initialize) {
        // A new session, after the least recently used one went when the table is full. An Mcp-Session-Id sent
        // along is ignored.
        if (full)
            change.ends = least_recent_session(facts.sessions);
        relay.key = facts.make_session_id();
    } else if (mcp) {
        if (!session_header)
            return refusal(400, relay.id, server_error, "Mcp-Session-Id is required (initialize first)");
        if (!facts.sessions.contains(*session_header))
            return refusal(404, relay.id, server_error, "This session has ended; initialize again");
        relay.key = *session_header;
    } else {
        relay.key = "control:" + clean_session_label(default_session_label(find_header(headers, "X-Quorvane-Session")));
        // A new label takes the place of the least recently used session when the table is full, as an initialize
        // does, so that no client can grow the table without end.
        if (full && !facts.sessions.contains(relay.key))
            change.ends = least_recent_session(facts.sessions);
    }
    change.used = relay.key;
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
    relay.message_text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return ControlDecision { .outcome = std::move(relay), .sessions = std::move(change) };
}

RelayedReply reply_to_relay(const ControlRelay& relay, RelayAnswer answer)
{
    std::optional<nlohmann::json> page_answer;
    // A failed relay becomes a -32603 error. A failed initialize therefore always ends its
    // session, while other messages end theirs only on -32002.
    if (answer)
        page_answer = std::move(*answer);
    else
        page_answer = rpc_error(relay.id, -32603, "Internal error");

    const auto code = page_answer ? error_code(*page_answer) : std::nullopt;
    RelayedReply relayed { .ends_session = (relay.initialize && code) || (!relay.initialize && code == -32002) };

    std::vector<platform::HttpHeader> extra;
    // Every reply on "/mcp" names the session, the 202 of a notification included.
    if (relay.mcp)
        extra.push_back({ "Mcp-Session-Id", relay.key });
    // A message without both "id" and "method" gets 202 and no body, even when the page answered
    // it.
    if (!relay.request_message) {
        relayed.reply = json_reply(202, std::nullopt, std::move(extra));
        return relayed;
    }
    if (!page_answer)
        page_answer = rpc_error(relay.id, -32603, "No answer");
    relayed.reply = json_reply(200, page_answer, std::move(extra));
    return relayed;
}

std::optional<platform::HttpReply> refuse_control_head(
    const platform::HttpExchange& exchange, const ControlServer& server)
{
    return control_head_refusal(request_of(exchange), facts_of(server));
}

void handle_control_request(
    std::shared_ptr<platform::HttpExchange> exchange, const std::shared_ptr<ControlServer>& server)
{
    auto decision = decide_control_request(request_of(*exchange), facts_of(*server));
    // The change is applied before the reply or relay. Only a DELETE's end or an accepted
    // message's use and end carry anything; refusals leave the change empty.
    server->change_sessions(decision.sessions);
    if (auto* reply = std::get_if<platform::HttpReply>(&decision.outcome))
        return exchange->respond(std::move(*reply));

    auto relay = std::get<ControlRelay>(std::move(decision.outcome));
    // The page takes the message as text; the request keeps no copy of it.
    std::string text = std::exchange(relay.message_text, {});
    std::string key = relay.key;
    // Each request_began is matched by the request_ended in the callback below. The callback runs
    // it only while the server can still be locked.
    server->request_began();
    // The server may go while the page thinks; the answer still goes out on the exchange.
    std::weak_ptr<ControlServer> weak = server;
    server->endpoint().relay(*server, std::move(text), std::move(key),
        [exchange = std::move(exchange), weak, relay = std::move(relay)](RelayAnswer answer) {
            auto relayed = reply_to_relay(relay, std::move(answer));
            auto held = weak.lock();
            if (held && relayed.ends_session)
                held->remove_session(relay.key);
            exchange->respond(std::move(relayed.reply));
            // Last: a stopped server whose last request this was goes now.
            if (held)
                held->request_ended();
        });
}

nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message)
{
    return nlohmann::json { { "error", { { "code", code }, { "message", message } } }, { "id", id },
        { "jsonrpc", "2.0" } };
}

platform::HttpReply json_reply(
    unsigned status, const std::optional<nlohmann::json>& body, std::vector<platform::HttpHeader> extra)
{
    platform::HttpReply reply { .status = status };
    reply.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };
    // With no body, the reply has no Content-Type and an empty body, as for the 204 of a DELETE
    // and the 202 of a notification.
    if (body) {
        reply.headers.push_back({ "Content-Type", "application/json" });
        reply.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    for (auto& header : extra)
        reply.headers.push_back(std::move(header));
    return reply;
}

std::optional<std::string> find_header(const std::vector<platform::HttpHeader>& headers, std::string_view name)
{
    if (const platform::HttpHeader* header = platform::header_named(headers, name))
        return header->value;
    return std::nullopt;
}

std::string default_session_label(const std::optional<std::string>& header)
{
    // A missing header gives "control", which clean_session_label keeps, so the key is
    // "control:control".
    return header.value_or("control");
}

std::string clean_session_label(std::string_view label)
{
    std::string cleaned;
    std::size_t characters = 0;
    // Only bytes that start a character are counted. "Büro-1" counts 5 characters: "ü" is two
    // bytes, both dropped, leaving "Bro-1". A 70-character label stops after its 64th.
    for (unsigned char c : label) {
        // A byte that continues a UTF-8 sequence belongs to the character before it.
        const bool continues = (c & 0xC0) == 0x80;
        if (!continues && ++characters > 64)
            break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            cleaned += char(c);
    }
    return cleaned.empty() ? "control" : cleaned;
}

} // namespace quorvane_desktop::control
