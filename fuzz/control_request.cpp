// Requests to the control endpoint as the raw bytes clients send, one after another (each on a connection of its
// own), each read into the head and body the HTTP server hands over and decided in process, in turn, against one
// session table that starts two sessions short of full, so that a few requests reach the eviction; relayed messages
// are answered at once. In the input "{P}" stands for the endpoint's port, "{T}" for its token and "{S}" for the
// newest session of the table, so that seeds reach past the host, token and session tests. A request let through
// (relayed, or answered with success) must have come with the token, one own Host and no Origin.
#include "control/control.h"
#include "control/request.h"
#include "platform/base/ascii.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvane_desktop;
using nlohmann::json;

namespace {

constexpr std::uint16_t port = control::first_control_port;
const std::string token = "Tq0-8_zKpL2mXv9wRcE4yHnB7sJdFg3aUoI6eW1lVtY";
// The sessions a table holds at the start of an input, the newest last.
constexpr unsigned sessions_at_start = control::mcp_session_cap - 2;
// Requests of one input that are decided; what follows them is left unread.
constexpr int requests_per_input = 8;

std::string session_id(unsigned n)
{
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The chunked body at the start of rest, or none when it is not whole; over is set once it passes the body limit, and
// rest keeps what follows the body.
std::optional<std::string> unchunk(std::string_view& rest, bool& over)
{
    std::string body;
    while (true) {
        const auto line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos)
            return std::nullopt;
        const std::string size_text(rest.substr(0, std::min(line_end, rest.find(';'))));
        char* end = nullptr;
        const unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
        if (size_text.empty() || *end != '\0')
            return std::nullopt;
        rest.remove_prefix(line_end + 2);
        if (size == 0)
            return body;
        if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n")
            return std::nullopt;
        if (!over && body.size() + size <= control::request_body_limit)
            body.append(rest.substr(0, size));
        else
            over = true;
        rest.remove_prefix(size + 2);
    }
}

struct Read {
    control::ControlRequest request;
    std::string body;
    // The bytes of input the request took.
    std::size_t used = 0;
};

// The first request of input as the HTTP server reads it, or none when the server would answer it on its own (a
// head it cannot read) or wait for more of it.
std::optional<Read> read_request(std::string_view input)
{
    const auto crlf = input.find("\r\n\r\n");
    const auto lf = input.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos)
        return std::nullopt;
    const bool by_crlf = crlf < lf;
    std::string_view head = input.substr(0, by_crlf ? crlf : lf);
    std::string_view rest = input.substr(by_crlf ? crlf + 4 : lf + 2);
    const std::size_t head_size = input.size() - rest.size();

    Read read;
    auto& request = read.request;
    bool first = true;
    std::optional<std::string> host;
    while (!head.empty() || first) {
        const auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (first) {
            first = false;
            const auto space = line.find(' ');
            const auto last = line.rfind(' ');
            if (space == std::string_view::npos || space == last || !line.substr(last + 1).starts_with("HTTP/1."))
                return std::nullopt;
            request.method = std::string(line.substr(0, space));
            std::string_view target = line.substr(space + 1, last - space - 1);
            if (target.starts_with("http://")) {
                target.remove_prefix(7);
                const auto path_at = std::min(target.find('/'), target.find('?'));
                request.target_authority = std::string(target.substr(0, path_at));
                target = path_at == std::string_view::npos ? std::string_view("/") : target.substr(path_at);
            } else if (!target.starts_with('/')) {
                return std::nullopt;
            }
            const auto question = target.find('?');
            request.path = std::string(target.substr(0, question));
            if (question != std::string_view::npos)
                request.query = std::string(target.substr(question + 1));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos
            || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return std::nullopt;
        request.headers.push_back({ std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))) });
        if (platform::equal_ignoring_ascii_case(request.headers.back().name, "Host"))
            host = request.headers.back().value;
    }
    if (request.target_authority.empty())
        request.target_authority = host.value_or("");

    const auto encoding = control::find_header(request.headers, "Transfer-Encoding");
    read.used = head_size;
    if (encoding && platform::contains_ignoring_ascii_case(*encoding, "chunked")) {
        std::string_view after = rest;
        auto body = unchunk(after, request.body_over_limit);
        if (!body)
            return std::nullopt;
        read.body = std::move(*body);
        read.used += rest.size() - after.size();
    } else if (const auto length = control::find_header(request.headers, "Content-Length")) {
        char* end = nullptr;
        const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
        if (length->empty() || *end != '\0')
            return std::nullopt;
        if (size > control::request_body_limit)
            request.body_over_limit = true;
        else if (rest.size() < size)
            return std::nullopt;
        else
            read.body = std::string(rest.substr(0, size));
        read.used += std::size_t(std::min<unsigned long long>(size, rest.size()));
    }
    if (request.body_over_limit)
        read.body.clear();
    return read;
}

std::size_t count_named(const std::vector<platform::HttpHeader>& headers, std::string_view name)
{
    std::size_t count = 0;
    for (const auto& header : headers)
        count += platform::equal_ignoring_ascii_case(header.name, name) ? 1 : 0;
    return count;
}

// Every reply begins with the endpoint's own headers.
void check_reply(const platform::HttpReply& reply)
{
    if (reply.headers.size() < 2 || reply.headers[0].name != "Cache-Control" || reply.headers[0].value != "no-store"
        || reply.headers[1].name != "X-Content-Type-Options" || reply.headers[1].value != "nosniff")
        std::abort();
}

// What passed came with the token, exactly one own Host and no Origin.
void check_let_through(const control::ControlRequest& request)
{
    const auto host = platform::to_ascii_lower(control::find_header(request.headers, "Host").value_or(""));
    const std::string own_port = ":" + std::to_string(port);
    if (control::find_header(request.headers, "Authorization") != "Bearer " + token
        || count_named(request.headers, "Host") != 1 || count_named(request.headers, "Origin") != 0
        || (host != "127.0.0.1" + own_port && host != "localhost" + own_port))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    control::ControlServer::Sessions sessions;
    platform::Clock::time_point now {};
    for (unsigned n = 1; n <= sessions_at_start; ++n)
        sessions.emplace(session_id(n), now += std::chrono::milliseconds(1));
    unsigned opened = sessions_at_start;
    const control::ControlFacts facts { .port = port,
        .token = token,
        .sessions = sessions,
        .make_session_id = [&opened] { return session_id(++opened); } };

    std::string input(reinterpret_cast<const char*>(data), size);
    input = replace_all(replace_all(replace_all(std::move(input), "{P}", std::to_string(port)), "{T}", token), "{S}",
        session_id(sessions_at_start));
    std::string_view unread = input;
    for (int turn = 0; turn < requests_per_input; ++turn) {
        auto read = read_request(unread);
        if (!read)
            return 0;
        unread.remove_prefix(read->used);
        read->request.body = read->body;
        const auto& request = read->request;

        auto decision = control::decide_control_request(request, facts);
        control::apply_session_change(sessions, decision.sessions, now += std::chrono::milliseconds(1));
        if (sessions.size() > control::mcp_session_cap)
            std::abort();

        if (const auto* reply = std::get_if<platform::HttpReply>(&decision.outcome)) {
            check_reply(*reply);
            if (reply->status / 100 == 2)
                check_let_through(request);
            // The head's tests alone give the same refusal, before any body.
            if (!request.body_over_limit) {
                if (auto by_head = control::control_head_refusal(request, facts);
                    by_head && (by_head->status != reply->status || by_head->body != reply->body))
                    std::abort();
            }
            continue;
        }

        const auto& relay = std::get<control::ControlRelay>(decision.outcome);
        check_let_through(request);
        if (control::control_head_refusal(request, facts))
            std::abort();
        // The page gets valid JSON whatever came; it answers with the message's "answer" (null for no answer) when
        // it has one, fails the relay for "fail", and answers with a result otherwise.
        const json message = json::parse(relay.message_text);
        control::RelayAnswer answer;
        if (message.contains("fail"))
            answer = failure("the hub did not answer in time");
        else if (message.contains("answer"))
            answer = message["answer"].is_null() ? std::optional<json>() : std::optional<json>(message["answer"]);
        else
            answer = std::optional<json>(
                json { { "jsonrpc", "2.0" }, { "id", message.value("id", json()) }, { "result", json::object() } });
        auto relayed = control::reply_to_relay(relay, std::move(answer));
        check_reply(relayed.reply);
        if (relayed.ends_session)
            sessions.erase(relay.key);
    }
    return 0;
}
