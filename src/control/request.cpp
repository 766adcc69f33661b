#include "control/request.h"

#include "platform/base/ascii.h"
#include "platform/json/json.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvane_desktop::control {

namespace {

constexpr int server_error = -32000;

std::size_t count_headers(const std::vector<platform::HttpHeader>& headers, std::string_view name)
{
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

class Request : public std::enable_shared_from_this<Request> {
public:
    Request(std::shared_ptr<platform::HttpExchange> exchange, const std::shared_ptr<ControlServer>& server)
        : m_exchange(std::move(exchange))
        , m_server(server)
    {
    }

    void handle(ControlServer& server);

private:
    const std::vector<platform::HttpHeader>& headers() const { return m_exchange->headers(); }
    void refuse(unsigned status, int code, std::string_view message, std::vector<platform::HttpHeader> extra = {})
    {
        m_exchange->respond(json_reply(status, rpc_error(m_id, code, message), std::move(extra)));
    }
    void finish(const std::string& key, bool initialize, RelayAnswer answer);
    void respond(const std::string& key, std::optional<nlohmann::json> page_answer);

    std::shared_ptr<platform::HttpExchange> m_exchange;
    // The server may go while the page thinks; the answer still goes out on the exchange.
    std::weak_ptr<ControlServer> m_server;
    nlohmann::json m_id = nullptr;
    bool m_mcp = false;
    // A request message (with "id" and "method") gets the page's answer; any other message gets 202.
    bool m_answered_with_body = false;
};

// The tests of the host, the origin, the path and the token, in their order; they need nothing but the head.
std::optional<platform::HttpReply> refuse_head(const platform::HttpExchange& exchange, const ControlServer& server)
{
    const auto& headers = exchange.headers();
    auto refusal = [](unsigned status, std::string_view message, std::vector<platform::HttpHeader> extra = {}) {
        return json_reply(status, rpc_error(nullptr, server_error, message), std::move(extra));
    };
    // libsoup takes the last of several Host headers and an absolute target's own host, so both are checked and
    // only one Host header passes.
    const auto host = find_header(headers, "Host");
    if (count_headers(headers, "Host") != 1 || !is_own_host(host.value_or(""), server.port())
        || !is_own_host(exchange.target_authority(), server.port()))
        return refusal(403, "Forbidden host");

    if (find_header(headers, "Origin"))
        return refusal(403, "Requests from web pages are refused");

    const std::string& path = exchange.path();
    if (path != "/control" && path != "/mcp")
        return refusal(404, "Not found");

    auto authorization = find_header(headers, "Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization || !authorization->starts_with(scheme)
        || !server.token_matches(std::string_view(*authorization).substr(scheme.size()))) {
        return refusal(401, "A valid token is needed (Authorization: Bearer …)",
            { { "WWW-Authenticate", "Bearer realm=\"Quorvane Vantry\"" } });
    }
    return std::nullopt;
}

void Request::handle(ControlServer& server)
{
    if (m_exchange->body_over_limit())
        return refuse(413, server_error, "Too large");

    if (auto refusal = refuse_head(*m_exchange, server))
        return m_exchange->respond(std::move(*refusal));
    m_mcp = m_exchange->path() == "/mcp";

    if (m_exchange->query())
        return refuse(400, server_error, "No query strings");

    const auto session_header = find_header(headers(), "Mcp-Session-Id");
    const std::string method = platform::to_ascii_upper(m_exchange->method());
    if (method == "GET") {
        return refuse(
            405, server_error, "No event stream here: POST JSON-RPC messages", { { "Allow", "POST, DELETE" } });
    }
    if (method == "DELETE" && m_mcp) {
        if (session_header && server.remove_session(*session_header))
            return m_exchange->respond(json_reply(204, std::nullopt));
        return refuse(404, server_error, "No such session");
    }
    if (method != "POST")
        return refuse(405, server_error, "POST only", { { "Allow", m_mcp ? "POST, DELETE" : "POST" } });

    if (!content_type_passes(find_header(headers(), "Content-Type").value_or("")))
        return refuse(415, server_error, "Content-Type must be application/json");

    auto document = platform::json::parse_strict(m_exchange->body());
    if (!document)
        return refuse(400, -32700, "Parse error");
    if (document->is_array())
        return refuse(400, -32600, "Batches are not supported");
    if (!document->is_object())
        return refuse(400, -32600, "Invalid request");
    nlohmann::json message = platform::json::to_map(*document);
    if (auto id = message.find("id"); id != message.end())
        m_id = *id;

    const bool initialize = m_mcp && message.contains("method") && message["method"] == "initialize";
    std::string key;
    if (initialize) {
        key = server.open_session(mcp_session_cap);
    } else if (m_mcp) {
        if (!session_header)
            return refuse(400, server_error, "Mcp-Session-Id is required (initialize first)");
        if (!server.has_session(*session_header))
            return refuse(404, server_error, "This session has ended; initialize again");
        key = *session_header;
    } else {
        key = "control:" + clean_session_label(default_session_label(find_header(headers(), "X-Quorvane-Session")));
        // A new label takes the place of the least recently used session when the table is full, as an initialize
        // does, so that no client can grow the table without end.
        server.add_session_if_absent(key, mcp_session_cap);
    }
    server.touch_session(key);

    m_answered_with_body = message.contains("id") && message.contains("method");

    auto self = shared_from_this();
    server.request_began();
    // The page takes the message as text; the message itself is not needed past this point.
    server.endpoint().relay(server, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), key,
        [self, key, initialize](RelayAnswer answer) mutable { self->finish(key, initialize, std::move(answer)); });
}

void Request::finish(const std::string& key, bool initialize, RelayAnswer answer)
{
    std::optional<nlohmann::json> page_answer;
    if (answer)
        page_answer = std::move(*answer);
    else
        page_answer = rpc_error(m_id, -32603, "Internal error");

    const auto code = page_answer ? error_code(*page_answer) : std::nullopt;
    auto server = m_server.lock();
    if (server && ((initialize && code) || (!initialize && code == -32002)))
        server->remove_session(key);
    respond(key, std::move(page_answer));
    // Last: a stopped server whose last request this was goes now.
    if (server)
        server->request_ended();
}

void Request::respond(const std::string& key, std::optional<nlohmann::json> page_answer)
{
    std::vector<platform::HttpHeader> extra;
    if (m_mcp)
        extra.push_back({ "Mcp-Session-Id", key });
    if (!m_answered_with_body)
        return m_exchange->respond(json_reply(202, std::nullopt, std::move(extra)));
    if (!page_answer)
        page_answer = rpc_error(m_id, -32603, "No answer");
    m_exchange->respond(json_reply(200, page_answer, std::move(extra)));
}

} // namespace

std::optional<platform::HttpReply> refuse_control_head(
    const platform::HttpExchange& exchange, const ControlServer& server)
{
    return refuse_head(exchange, server);
}

void handle_control_request(
    std::shared_ptr<platform::HttpExchange> exchange, const std::shared_ptr<ControlServer>& server)
{
    std::make_shared<Request>(std::move(exchange), server)->handle(*server);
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
    return header.value_or("control");
}

std::string clean_session_label(std::string_view label)
{
    std::string cleaned;
    std::size_t characters = 0;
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
