/*
 * Checks, in process, the rules by which the control endpoint answers a request:
 * decide_control_request turns a ControlRequest and ControlFacts into either a finished HttpReply
 * or a ControlRelay, together with a change to the session table. The ControlRules fixture builds
 * requests with call, post and without, and keeps its own session table and clock. Its send
 * applies each change to that table, hands any relay to a replaceable page function, and turns the
 * answer back into a reply with reply_to_relay. The tests pin exact refusals, the Host, Origin and
 * token rules, header order, echoed ids, least-recently-used eviction at mcp_session_cap, and how
 * the page's answer decides whether a session stays.
 */
#include "control/control.h"
#include "control/request.h"

#include <arpa/inet.h>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace quorvane_desktop::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The id is spliced in raw, so callers pass it already as JSON text ("null", "[1]", "\"q\""). The
// message is not escaped, so it must hold no quote or backslash. Keys come in sorted order so the
// text can match the endpoint's reply byte for byte.
std::string error_body(const std::string& id, int code, const std::string& message)
{
    // For example, error_body("1", -32000, "Not found") gives
    // {"error":{"code":-32000,"message":"Not found"},"id":1,"jsonrpc":"2.0"}.
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id
        + R"(,"jsonrpc":"2.0"})";
}

// The page's usual answer: a JSON-RPC result that names what it was sent.
RelayAnswer echo(const json& message, const std::string& key)
{
    // A missing id or method becomes JSON null through value(..., json()). The key goes into the
    // result so tests can read which session key the message arrived under, such as
    // "control:control".
    return std::optional<json>(json { { "jsonrpc", "2.0" }, { "id", message.value("id", json()) },
        { "result", { { "method", message.value("method", json()) }, { "key", key } } } });
}

// Pairs compare with EXPECT_EQ as a whole list, so both the order and the count of reply headers
// are checked.
Headers headers_of(const platform::HttpReply& reply)
{
    Headers headers;
    for (const auto& header : reply.headers)
        headers.emplace_back(header.name, header.value);
    return headers;
}

// Gives nullopt when the reply lacks the header, which tests compare against directly; name
// matching is whatever find_header does.
std::optional<std::string> header(const platform::HttpReply& reply, std::string_view name)
{
    return find_header(reply.headers, name);
}

// The endpoint's rules alone, in process: no server, no port. The session table is the test's own, on a time the
// test moves; send() applies a decision to it as the endpoint does, and a relayed message is answered at once by
// page.
class ControlRules : public ::testing::Test {
protected:
    static constexpr std::uint16_t port = 47615;
    // The Host that post sends by default. Of other names, only localhost with this port passes,
    // in any letter case.
    const std::string own_host = "127.0.0.1:" + std::to_string(port);
    // The shape of a real token: 43 characters of the URL-safe alphabet.
    const std::string token = "Tq0-8_zKpL2mXv9wRcE4yHnB7sJdFg3aUoI6eW1lVtY";
    // The one table for both "/mcp" sessions and "/control" labels. send applies every decision's
    // change here, and tests read, snapshot and erase its entries directly.
    ControlServer::Sessions sessions;
    // Starts at the clock's epoch and moves only when a test adds to it; send stamps each use with
    // it, so the eviction order follows these steps.
    platform::Clock::time_point now {};
    // Tests swap this per case to make the page answer with an error, null or a failed relay; it
    // starts as echo.
    std::function<RelayAnswer(const json& message, const std::string& key)> page = echo;
    // Every relay that send handed to the page, in order; an empty list shows that no refused
    // request reached the page.
    std::vector<ControlRelay> relayed;

    // Built anew at each call from the fixture's current state. The id generator prints a counter
    // as 32 zero-padded lower-case hex digits, so the first id is 31 zeros and a 1, and no two ids
    // are equal.
    ControlFacts facts()
    {
        return ControlFacts { .port = port, .token = token, .sessions = sessions, .make_session_id = [this] {
                                 // 32 hex digits and the terminating NUL that snprintf writes.
                                 char id[33];
                                 std::snprintf(id, sizeof id, "%032x", ++m_opened);
                                 return std::string(id);
                             } };
    }

    // The request exactly as given; the target is split at its first "?" and the authority is the last Host's, as
    // the HTTP server takes them.
    ControlRequest call(
        std::string method, const std::string& target, std::vector<platform::HttpHeader> headers, std::string body = "")
    {
        // Path, query, authority and body are filled in below from target, headers and body.
        ControlRequest request { .method = std::move(method), .headers = std::move(headers) };
        // A bare trailing "?" still sets query, to an empty string, and the rules refuse that as a
        // query string just as they do "?a=1".
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos)
            request.query = target.substr(question + 1);
        // Each Host overwrites the one before, so the last one wins. With no Host at all,
        // target_authority keeps its default value.
        for (const auto& header : request.headers) {
            if (platform::equal_ignoring_ascii_case(header.name, "Host"))
                request.target_authority = header.value;
        }
        // push_back on a deque never moves existing elements, so request.body may refer into
        // m_bodies and stay valid for the fixture's whole life.
        m_bodies.push_back(std::move(body));
        request.body = m_bodies.back();
        return request;
    }

    // A POST with the own Host, the token and the JSON type; each of extra takes the place of the first of these
    // of its name, or comes after them.
    ControlRequest post(
        const std::string& target, std::string body, const std::vector<platform::HttpHeader>& extra = {})
    {
        // The defaults that let a request pass the head's tests; extra can replace or add to them.
        std::vector<platform::HttpHeader> headers
            = { { "Host", own_host }, { "Authorization", "Bearer " + token }, { "Content-Type", "application/json" } };
        // Each default can be replaced once. For extra {Host A, Host B}, A takes the own Host's
        // place and B is appended, which gives the two-Host cases.
        std::vector<bool> replaced(headers.size(), false);
        for (const auto& header : extra) {
            bool placed = false;
            // The scan stops at the first unreplaced match, so one extra header never replaces two
            // defaults.
            for (std::size_t i = 0; i < replaced.size() && !placed; ++i) {
                if (!replaced[i] && platform::equal_ignoring_ascii_case(headers[i].name, header.name)) {
                    headers[i] = header;
                    replaced[i] = placed = true;
                }
            }
            if (!placed)
                headers.push_back(header);
        }
        // call splits the target and takes the last Host as the authority.
        return call("POST", target, std::move(headers), std::move(body));
    }

    // Takes the request by value and drops every header of that name in any letter case, leaving
    // the rest in order.
    static ControlRequest without(ControlRequest request, std::string_view name)
    {
        std::erase_if(request.headers, [name](const platform::HttpHeader& header) {
            return platform::equal_ignoring_ascii_case(header.name, name);
        });
        return request;
    }

    // What the client gets for request, with the table changed as the endpoint changes it.
    platform::HttpReply send(const ControlRequest& request)
    {
        // The outcome is either a reply or a relay. In both cases decision.sessions says which
        // session was used or ended.
        auto decision = decide_control_request(request, facts());
        // The change is applied before the page answers, as the endpoint does, so a session an
        // initialize opened is already in the table when the page sees the message.
        apply_session_change(sessions, decision.sessions, now);
        if (const auto* reply = std::get_if<platform::HttpReply>(&decision.outcome))
            return *reply;
        // Any outcome that is not a reply must be a relay; std::get would throw otherwise.
        const auto& relay = std::get<ControlRelay>(decision.outcome);
        relayed.push_back(relay);
        // The page gets the parsed message and its session key. reply_to_relay builds the HTTP
        // reply from the answer and reports whether the answer ends the session.
        auto answered = reply_to_relay(relay, page(json::parse(relay.message_text), relay.key));
        // relay.key is the table key: the Mcp-Session-Id on "/mcp" and "control:" plus the label
        // on "/control".
        if (answered.ends_session)
            sessions.erase(relay.key);
        return answered.reply;
    }

    // Opens an MCP session and returns its id from the reply header, or an empty string after a
    // failed expectation when none came back.
    std::string initialize()
    {
        // The Mcp-Session-Id header is left out: an initialize needs none and ignores any it is
        // sent.
        auto reply = send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
        EXPECT_EQ(reply.status, 200u) << reply.body.value_or("");
        return header(reply, "Mcp-Session-Id").value_or("");
    }

    // A ping without the jsonrpc member still passes the rules, so a status of 200 or 404 here
    // tells only whether the session is live.
    platform::HttpReply ping(const std::string& session)
    {
        return send(post("/mcp", R"({"id":1,"method":"ping"})", { { "Mcp-Session-Id", session } }));
    }

private:
    // Counts ids handed out; it is pre-incremented, so the first id ends in 1.
    int m_opened = 0;
    // Owns every body so that request.body stays valid.
    std::deque<std::string> m_bodies;
};

// Every refusal with its exact reply; those of the head's tests come the same from the head alone, which the server
// asks before it reads a body.
TEST_F(ControlRules, EveryRefusalGivesItsExactReply)
{
    // For requests made with call, which adds no defaults.
    const std::string bearer = "Bearer " + token;
    const std::string message = R"({"jsonrpc":"2.0","id":5,"method":"initialize"})";
    // Every reply starts with these three headers, in this order, before anything specific to it.
    const Headers own = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
        { "Content-Type", "application/json" } };
    // Expected after the common headers on every 401.
    const Headers authenticate = { { "WWW-Authenticate", "Bearer realm=\"Quorvane Vantry\"" } };
    // The message holds a non-ASCII ellipsis and is compared byte for byte.
    const std::string no_token = error_body("null", -32000, "A valid token is needed (Authorization: Bearer …)");
    // The Host header is the own one, but the authority the server took from an absolute target is
    // another; the authority alone decides.
    auto elsewhere = [&] {
        auto request = post("/mcp", message);
        request.target_authority = "evil:1";
        return request;
    };
    // No headers at all, yet the reply is 413 and not 403 or 401: the body limit is judged before
    // Host and token.
    auto over_limit = [&] {
        auto request = call("POST", "/mcp", {});
        request.body_over_limit = true;
        return request;
    };
    // extra lists the headers expected after the common three. Case order matters: "query without
    // token" gets 401 and not 400, so the token is judged before the query.
    struct Case {
        const char* name;
        ControlRequest request;
        unsigned status;
        std::string body;
        Headers extra = {};
        // Refused by the head's tests, which need no body.
        bool by_head = false;
    } cases[] = {
        { "body over the limit, no token", over_limit(), 413, error_body("null", -32000, "Too large") },
        { "Host without a port", post("/mcp", message, { { "Host", "127.0.0.1" } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "Host of IPv6 loopback", post("/mcp", message, { { "Host", "[::1]:" + std::to_string(port) } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "Host with another port", post("/mcp", message, { { "Host", "localhost:1" } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "the own Host twice", post("/mcp", message, { { "Host", own_host }, { "Host", own_host } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "another Host after the own", post("/mcp", message, { { "Host", own_host }, { "Host", "evil:1" } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "the own Host after another", post("/mcp", message, { { "Host", "evil:1" }, { "Host", own_host } }), 403,
            error_body("null", -32000, "Forbidden host"), {}, true },
        { "no Host", without(post("/mcp", message), "Host"), 403, error_body("null", -32000, "Forbidden host"), {},
            true },
        { "absolute target elsewhere", elsewhere(), 403, error_body("null", -32000, "Forbidden host"), {}, true },
        { "Origin null", post("/mcp", message, { { "Origin", "null" } }), 403,
            error_body("null", -32000, "Requests from web pages are refused"), {}, true },
        { "Origin empty", post("/mcp", message, { { "Origin", "" } }), 403,
            error_body("null", -32000, "Requests from web pages are refused"), {}, true },
        { "path /mcp/", post("/mcp/", message), 404, error_body("null", -32000, "Not found"), {}, true },
        { "path /MCP", post("/MCP", message), 404, error_body("null", -32000, "Not found"), {}, true },
        { "root path", post("/", message), 404, error_body("null", -32000, "Not found"), {}, true },
        { "query without token", without(post("/mcp?a=1", message), "Authorization"), 401, no_token, authenticate,
            true },
        { "bearer in lower case", post("/mcp", message, { { "Authorization", "bearer " + token } }), 401, no_token,
            authenticate, true },
        { "two blanks", post("/mcp", message, { { "Authorization", "Bearer  " + token } }), 401, no_token, authenticate,
            true },
        { "token one short", post("/mcp", message, { { "Authorization", "Bearer " + token.substr(1) } }), 401, no_token,
            authenticate, true },
        { "query with token", post("/mcp?a=1", message), 400, error_body("null", -32000, "No query strings") },
        { "bare question mark", post("/control?", message), 400, error_body("null", -32000, "No query strings") },
        { "GET", call("GET", "/control", { { "Host", own_host }, { "Authorization", bearer } }), 405,
            error_body("null", -32000, "No event stream here: POST JSON-RPC messages"),
            { { "Allow", "POST, DELETE" } } },
        { "DELETE without session", call("DELETE", "/mcp", { { "Host", own_host }, { "Authorization", bearer } }), 404,
            error_body("null", -32000, "No such session") },
        { "DELETE on /control", call("DELETE", "/control", { { "Host", own_host }, { "Authorization", bearer } }), 405,
            error_body("null", -32000, "POST only"), { { "Allow", "POST" } } },
        { "PUT", call("PUT", "/mcp", { { "Host", own_host }, { "Authorization", bearer } }, message), 405,
            error_body("null", -32000, "POST only"), { { "Allow", "POST, DELETE" } } },
        // The server writes no body in reply to a HEAD; the rules give the same reply as to any other method.
        { "HEAD", call("HEAD", "/mcp", { { "Host", own_host }, { "Authorization", bearer } }), 405,
            error_body("null", -32000, "POST only"), { { "Allow", "POST, DELETE" } } },
        { "no Content-Type", without(post("/mcp", message), "Content-Type"), 415,
            error_body("null", -32000, "Content-Type must be application/json") },
        { "Content-Type with more letters", post("/mcp", message, { { "Content-Type", "application/jsonx" } }), 415,
            error_body("null", -32000, "Content-Type must be application/json") },
        { "empty body", post("/mcp", ""), 400, error_body("null", -32700, "Parse error") },
        { "trailing text", post("/mcp", "{} x"), 400, error_body("null", -32700, "Parse error") },
        { "too deep", post("/mcp", std::string(129, '[') + std::string(129, ']')), 400,
            error_body("null", -32700, "Parse error") },
        { "not UTF-8", post("/mcp", "{\"a\":\"\xff\"}"), 400, error_body("null", -32700, "Parse error") },
        { "empty array", post("/mcp", " [] "), 400, error_body("null", -32600, "Batches are not supported") },
        { "number", post("/mcp", "5"), 400, error_body("null", -32600, "Invalid request") },
        { "null", post("/mcp", "null"), 400, error_body("null", -32600, "Invalid request") },
        { "string", post("/mcp", "\"x\""), 400, error_body("null", -32600, "Invalid request") },
        { "no session", post("/mcp", R"({"id":[1],"method":"ping"})"), 400,
            error_body("[1]", -32000, "Mcp-Session-Id is required (initialize first)") },
        { "unknown session", post("/mcp", R"({"id":{"a":1},"method":"ping"})", { { "Mcp-Session-Id", "00" } }), 404,
            error_body(R"({"a":1})", -32000, "This session has ended; initialize again") },
    };
    // Each case must be refused with exactly its status, body and headers, and nothing may be
    // relayed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the rules directly rather than send, so the table is untouched and the page is
        // never asked.
        const auto decision = decide_control_request(c.request, facts());
        const auto* reply = std::get_if<platform::HttpReply>(&decision.outcome);
        // A relay means the rules let the case through.
        ASSERT_TRUE(reply) << "relayed";
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        // The common headers come first, then the case's own, such as Allow or WWW-Authenticate.
        Headers expected = own;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(headers_of(*reply), expected);
        // A refusal neither ends nor touches any session, not even for the DELETE and
        // unknown-session cases.
        EXPECT_EQ(decision.sessions.ends, std::nullopt);
        EXPECT_EQ(decision.sessions.used, std::nullopt);

        // The server never asks the head's tests about a body announced over the limit.
        if (c.request.body_over_limit)
            continue;
        // The head check sees the same request without needing its body. It must refuse exactly
        // the cases marked by_head (Host, Origin, path and token failures), with a reply identical
        // in every header.
        const auto by_head = control_head_refusal(c.request, facts());
        ASSERT_EQ(by_head.has_value(), c.by_head);
        if (by_head) {
            EXPECT_EQ(by_head->status, reply->status);
            EXPECT_EQ(by_head->body, reply->body);
            EXPECT_EQ(headers_of(*by_head), headers_of(*reply));
        }
    }
    // A request that passes every test of the head is not refused by them alone.
    EXPECT_EQ(control_head_refusal(post("/control", R"({"id":1,"method":"x"})"), facts()), std::nullopt);
}

// A page that a rebinding name server pointed at the loopback address talks to the endpoint under its own name; so
// does a page of a name that browsers resolve to the loopback themselves. Only the two names of the endpoint pass.
TEST_F(ControlRules, HostNamesThatReachTheLoopbackUnderAnotherNameAreRefused)
{
    // The own port, appended to each name below so that only the name differs.
    const std::string at = ":" + std::to_string(port);
    // The machine's own host name, which local name lookup commonly maps to a loopback address.
    // Zeroing the buffer and passing one byte less keeps a terminator even if the name is cut.
    char own_name[256] = {};
    ASSERT_EQ(::gethostname(own_name, sizeof own_name - 1), 0);
    // Loopback spellings, names that resolve to loopback, a leading-zero port, and userinfo-like
    // forms; none is one of the two accepted names.
    const std::string hosts[] = {
        "rebind.attacker.example" + at,
        "app.localhost" + at,
        "localhost.localdomain" + at,
        std::string(own_name) + at,
        "localhost." + at,
        "127.1" + at,
        "2130706433" + at,
        "0x7f000001" + at,
        "0177.0.0.1" + at,
        "127.0.0.2" + at,
        "127.0.1.1" + at,
        "[::ffff:127.0.0.1]" + at,
        "127.0.0.1:0" + std::to_string(port),
        "evil@127.0.0.1" + at,
        "127.0.0.1" + at + "@evil",
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        const std::string name = host.substr(0, host.rfind(':'));
        in_addr numeric {};
        // The numeric forms all name a loopback address, as the resolver reads them.
        if (name.find_first_not_of("0123456789.x") == std::string::npos) {
            EXPECT_TRUE(::inet_aton(name.c_str(), &numeric) && (ntohl(numeric.s_addr) >> 24) == 127);
        }
        auto reply = send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", { { "Host", host } }));
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, error_body("null", -32000, "Forbidden host"));
    }
    // No refused initialize reached the page or opened a session.
    EXPECT_TRUE(relayed.empty());
    EXPECT_TRUE(sessions.empty());
}

// What a page in a browser sends along; each request would pass without its Origin.
TEST_F(ControlRules, EveryOriginIsRefusedAlsoTheEndpointsOwnAndOnEveryMethod)
{
    // One live session, so the DELETE case aims at a real one and the table's unchanged state can
    // be checked.
    const std::string session = initialize();
    // A copy to compare against after each refusal; a refused request must not even refresh a last
    // use.
    const auto table = sessions;
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
    // Cases default to POST on "/control"; origins are appended after post's defaults because none
    // of those defaults is named Origin.
    struct Case {
        const char* name;
        std::vector<platform::HttpHeader> origins;
        std::string method = "POST";
        std::string path = "/control";
    } cases[] = {
        { "the endpoint's own", { { "Origin", own } } },
        { "localhost", { { "Origin", "http://localhost:" + std::to_string(port) } } },
        { "the shell's own pages", { { "Origin", "quorvane://localhost" } } },
        { "a rebinding page", { { "Origin", "http://rebind.attacker.example:" + std::to_string(port) } } },
        { "a file", { { "Origin", "file://" } } },
        { "the name in lower case", { { "origin", "null" } } },
        { "the name in capitals", { { "ORIGIN", "null" } } },
        { "twice", { { "Origin", own }, { "Origin", "null" } } },
        { "on /mcp", { { "Origin", own } }, "POST", "/mcp" },
        { "on GET", { { "Origin", own } }, "GET" },
        { "on DELETE of a live session", { { "Origin", own } }, "DELETE", "/mcp" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a POST carries a body. The Origin headers come from extra, and the name is matched
        // in any letter case.
        auto request = post(c.path, c.method == "POST" ? message : "", c.origins);
        // Every case carries the live session id, so the DELETE case would otherwise end it.
        request.headers.push_back({ "Mcp-Session-Id", session });
        // The method is set after post built the headers, so GET and DELETE keep the own Host and
        // token.
        request.method = c.method;
        auto reply = send(request);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, error_body("null", -32000, "Requests from web pages are refused"));
        // The table equals the snapshot, so last-use times are unchanged as well.
        EXPECT_EQ(sessions, table);
    }
    // Only the initialize was relayed, and its session still stands.
    EXPECT_EQ(relayed.size(), 1u);
    // Proves the refused DELETE left the session standing.
    EXPECT_EQ(ping(session).status, 200u);
}

TEST_F(ControlRules, OnlyTheExactBearerTokenPasses)
{
    // Swaps only the last character for another from the token's alphabet, keeping the length the
    // same.
    std::string last_changed = token;
    last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
    std::string first_changed = token;
    first_changed.front() = first_changed.front() == 'A' ? 'B' : 'A';
    // Swaps the case of every letter; digits, "-" and "_" are kept.
    std::string other_case = token;
    for (char& c : other_case)
        c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));
    // Guards against a token without letters, for which the swap would change nothing.
    ASSERT_NE(other_case, token);
    const std::string message = R"({"id":1,"method":"x"})";
    struct Case {
        const char* name;
        ControlRequest request;
    } cases[] = {
        { "one character longer", post("/control", message, { { "Authorization", "Bearer " + token + "A" } }) },
        { "last character changed", post("/control", message, { { "Authorization", "Bearer " + last_changed } }) },
        { "first character changed", post("/control", message, { { "Authorization", "Bearer " + first_changed } }) },
        { "letter case swapped", post("/control", message, { { "Authorization", "Bearer " + other_case } }) },
        { "no blank after the scheme", post("/control", message, { { "Authorization", "Bearer" + token } }) },
        { "a tab after the scheme", post("/control", message, { { "Authorization", "Bearer\t" + token } }) },
        { "another scheme", post("/control", message, { { "Authorization", "Basic " + token } }) },
        { "the token alone", post("/control", message, { { "Authorization", token } }) },
        { "an empty token", post("/control", message, { { "Authorization", "Bearer " } }) },
        { "the token twice", post("/control", message, { { "Authorization", "Bearer " + token + "," + token } }) },
        { "a last letter beyond ASCII",
            post("/control", message,
                { { "Authorization", "Bearer " + token.substr(0, token.size() - 1) + "\xc3\xa9" } }) },
        { "a wrong first header before the right one",
            post("/control", message,
                { { "Authorization", "Bearer " + last_changed }, { "Authorization", "Bearer " + token } }) },
        { "in a header of another name",
            without(post("/control", message, { { "X-Authorization", "Bearer " + token } }), "Authorization") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send(c.request);
        // Every wrong form gets the same 401 with the challenge header, whatever its length or
        // position.
        EXPECT_EQ(reply.status, 401u);
        EXPECT_EQ(header(reply, "WWW-Authenticate"), "Bearer realm=\"Quorvane Vantry\"");
    }
    // No refused request was relayed or opened a session.
    EXPECT_TRUE(relayed.empty());
    EXPECT_TRUE(sessions.empty());
    // The exact token still passes after the refusals, so nothing was locked out by them.
    EXPECT_EQ(send(post("/control", message)).status, 200u);

    // No token at all lets nothing pass, not even an empty one.
    auto facts_without = facts();
    facts_without.token = "";
    auto empty = decide_control_request(post("/control", message, { { "Authorization", "Bearer " } }), facts_without);
    ASSERT_TRUE(std::holds_alternative<platform::HttpReply>(empty.outcome));
    EXPECT_EQ(std::get<platform::HttpReply>(empty.outcome).status, 401u);
}

TEST_F(ControlRules, HostsMethodsContentTypesAndABodyOfTheLimitThatPass)
{
    // Padded with trailing blanks, which JSON allows, to exactly request_body_limit bytes. This
    // assumes body is shorter than the limit, since the size subtraction is unsigned.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
    std::string padded = body;
    padded += std::string(request_body_limit - padded.size(), ' ');
    struct Case {
        const char* name;
        ControlRequest request;
    } cases[] = {
        { "LOCALHOST in capitals", post("/control", body, { { "Host", "LOCALHOST:" + std::to_string(port) } }) },
        { "localhost", post("/control", body, { { "Host", "localhost:" + std::to_string(port) } }) },
        { "type with charset", post("/control", body, { { "Content-Type", "Application/JSON; charset=utf-8" } }) },
        { "type with a blank", post("/control", body, { { "Content-Type", "application/json x" } }) },
        { "lower-case method",
            [&] {
                auto request = post("/control", body);
                request.method = "post";
                return request;
            }() },
        { "a body of exactly the limit", post("/control", padded) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send(c.request);
        EXPECT_EQ(reply.status, 200u);
        // Every case reaches the page under the default "/control" key, and the echoed reply has
        // its keys sorted.
        EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":{"key":"control:control","method":"x"}})");
    }
    // Each case was relayed exactly once.
    EXPECT_EQ(relayed.size(), std::size(cases));
}

TEST_F(ControlRules, RepliesCarryTheirHeadersInOrderAndIdsOfEveryType)
{
    // The id comes from make_session_id, so it has 32 characters.
    auto session = initialize();
    ASSERT_EQ(session.size(), 32u);
    // Ids of every JSON type: number, string, object, null, fraction and array.
    for (const std::string id : { "7", "\"seven\"", "{\"n\":7}", "null", "1.5", "[true]" }) {
        SCOPED_TRACE(id);
        auto reply = send(
            post("/mcp", R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}", { { "Mcp-Session-Id", session } }));
        EXPECT_EQ(reply.status, 200u);
        // Compared as JSON, so the id comes back with the same type and value.
        EXPECT_EQ(json::parse(reply.body.value_or(""))["id"], json::parse(id));
        // On "/mcp" the session header follows the common three.
        EXPECT_EQ(headers_of(reply),
            (Headers { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
                { "Content-Type", "application/json" }, { "Mcp-Session-Id", session } }));
    }
    // The message reaches the page with its keys sorted, under the key of its session.
    send(post("/control", R"({"method":"x","id":1,"b":{"z":0,"a":1}})"));
    // The page receives the message re-serialized with its keys sorted at every depth, not the
    // client's text.
    EXPECT_EQ(relayed.back().message_text, R"({"b":{"a":1,"z":0},"id":1,"method":"x"})");
    // With no label header, a "/control" message goes under "control:control".
    EXPECT_EQ(relayed.back().key, "control:control");
}

TEST_F(ControlRules, SessionsOpenEndAndAreEvictedLeastRecentFirst)
{
    // The time moves on a millisecond between steps, so that every use is later than the one before.
    auto first = initialize();
    now += 1ms;
    auto second = initialize();
    EXPECT_NE(first, second);
    now += 1ms;
    // Using the first makes the second the oldest.
    EXPECT_EQ(ping(first).status, 200u);
    // 2 + 30 = 32 sessions, which fill the table to mcp_session_cap.
    for (int i = 0; i < 30; ++i) {
        now += 1ms;
        initialize();
    }
    EXPECT_EQ(sessions.size(), mcp_session_cap);
    now += 1ms;
    // An Mcp-Session-Id sent along with an initialize is ignored.
    auto newest
        = send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", { { "Mcp-Session-Id", first } }));
    const auto newest_id = header(newest, "Mcp-Session-Id").value_or("");
    EXPECT_EQ(newest_id.size(), 32u);
    EXPECT_NE(newest_id, first);
    EXPECT_EQ(sessions.size(), mcp_session_cap);
    // second, the least recently used, was evicted, while first, refreshed by its ping, stays.
    EXPECT_EQ(ping(second).status, 404u);
    EXPECT_EQ(ping(first).status, 200u);

    // A notification and a client's response get 202 with no body once the page answered; DELETE ends a session.
    auto note = send(post("/mcp", R"({"method":"notifications/initialized"})", { { "Mcp-Session-Id", first } }));
    EXPECT_EQ(note.status, 202u);
    EXPECT_EQ(note.body, std::nullopt);
    EXPECT_EQ(headers_of(note),
        (Headers {
            { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" }, { "Mcp-Session-Id", first } }));
    // A client's response, with a result and no method, is also answered with 202.
    EXPECT_EQ(send(post("/mcp", R"({"id":4,"result":{}})", { { "Mcp-Session-Id", first } })).status, 202u);
    // A "/control" notification gets the same 202 without any session header.
    auto control_note = send(post("/control", R"({"method":"notifications/initialized"})"));
    EXPECT_EQ(control_note.status, 202u);
    EXPECT_EQ(control_note.body, std::nullopt);
    EXPECT_EQ(headers_of(control_note),
        (Headers { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } }));
    // An id of null still makes the message a request, so it gets 200 with a body rather than 202.
    EXPECT_EQ(send(post("/mcp", R"({"id":null,"method":"x"})", { { "Mcp-Session-Id", first } })).status, 200u);
    // DELETE needs no Content-Type or body, only Host, token and session.
    auto deleted = send(call("DELETE", "/mcp",
        { { "Host", own_host }, { "Authorization", "Bearer " + token }, { "Mcp-Session-Id", first } }));
    // 204 with no body and only the two headers that every reply carries.
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_EQ(deleted.body, std::nullopt);
    EXPECT_EQ(
        headers_of(deleted), (Headers { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } }));
    // DELETE removes the session, and a later ping finds it gone.
    EXPECT_FALSE(sessions.contains(first));
    EXPECT_EQ(ping(first).status, 404u);
}

// Each new "/control" label is a session of the one table, which holds 32: beyond them the least recently used
// goes, of either path, as with an initialize.
TEST_F(ControlRules, LabelsNeverGrowTheSessionTableBeyondItsCap)
{
    // The MCP session is used at 0ms.
    auto mcp = initialize();
    // Each label advances the clock by 1ms and is stored as "control:" followed by the label.
    auto send_label = [&](int i) {
        now += 1ms;
        const std::string label = "tool" + std::to_string(i);
        EXPECT_EQ(send(post("/control", R"({"id":1,"method":"x"})", { { "X-Quorvane-Session", label } })).status, 200u);
    };
    // 31 labels plus the MCP session fill the 32 places.
    for (int i = 0; i < 31; ++i)
        send_label(i);
    // 32 sessions: the MCP one is still there.
    EXPECT_EQ(ping(mcp).status, 200u);
    // Tool 0 is now the oldest; two more labels end it and then tool 1.
    send_label(31);
    send_label(32);
    EXPECT_EQ(sessions.size(), mcp_session_cap);
    EXPECT_FALSE(sessions.contains("control:tool0"));
    EXPECT_FALSE(sessions.contains("control:tool1"));
    // erase returns 1 only when the key was there; each call also frees a place, leaving 30
    // entries.
    EXPECT_EQ(sessions.erase("control:tool2"), 1u);
    EXPECT_EQ(sessions.erase("control:tool32"), 1u);

    // Every label left is used again after the MCP session's last use, which makes it the oldest; refreshing a label
    // ends nobody, and the table fills up again with two new ones.
    for (int i = 3; i < 32; ++i)
        send_label(i);
    // tool3 to tool31 are refreshed and not added; these two new labels bring the table back to 32
    // without evicting anything.
    send_label(33);
    send_label(34);
    // Frees one place, so re-adding tool3 as a new label evicts nobody.
    EXPECT_EQ(sessions.erase("control:tool3"), 1u);
    send_label(3);
    // The next new label ends the MCP session.
    send_label(35);
    EXPECT_EQ(ping(mcp).status, 404u);
    // tool4 survives, which shows that only the MCP session went.
    EXPECT_EQ(sessions.erase("control:tool4"), 1u);
}

TEST_F(ControlRules, ThePagesAnswerDecidesWhetherASessionStays)
{
    // Answers by method: an error for "fail", -32002 for "end", -32603 for "keep", null for "quiet", no answer at all
    // (a failed relay) for "lost".
    page = [](const json& message, const std::string& key) -> RelayAnswer {
        // The answer chosen by method; other initialize messages and all other methods get the
        // echo.
        const std::string method = message.value("method", "");
        if (method == "quiet")
            return std::optional<json>();
        if (method == "lost")
            return failure("no hub window");
        if (method == "end")
            return std::optional<json>(rpc_error(message["id"], -32002, "bye"));
        if (method == "keep")
            return std::optional<json>(rpc_error(message["id"], -32603, "kept"));
        if (method == "initialize" && message.value("params", json()).is_string())
            return std::optional<json>(rpc_error(message["id"], -32601, "no"));
        return echo(message, key);
    };
    // The page answers an initialize with an error, yet the reply is 200 and names the new
    // session.
    auto refused = send(post("/mcp", R"({"id":1,"method":"initialize","params":"fail"})"));
    EXPECT_EQ(refused.status, 200u);
    auto refused_id = header(refused, "Mcp-Session-Id").value_or("");
    EXPECT_EQ(refused_id.size(), 32u);
    // An error answer to an initialize ends its session, so the next ping finds it gone.
    EXPECT_EQ(ping(refused_id).body, error_body("1", -32000, "This session has ended; initialize again"));

    auto session = initialize();
    auto quiet = send(post("/mcp", R"({"id":"q","method":"quiet"})", { { "Mcp-Session-Id", session } }));
    // A null answer becomes a -32603 "No answer" error carrying the request's own id.
    EXPECT_EQ(quiet.body, error_body("\"q\"", -32603, "No answer"));
    auto lost = send(post("/mcp", R"({"id":[2],"method":"lost"})", { { "Mcp-Session-Id", session } }));
    // A failed relay becomes a -32603 "Internal error"; like the null answer, it leaves the
    // session standing.
    EXPECT_EQ(lost.body, error_body("[2]", -32603, "Internal error"));
    // A -32603 error from the page keeps the session, as the following ping shows.
    EXPECT_EQ(send(post("/mcp", R"({"id":2,"method":"keep"})", { { "Mcp-Session-Id", session } })).status, 200u);
    EXPECT_EQ(ping(session).status, 200u);
    // A -32002 error from the page ends the session.
    EXPECT_EQ(send(post("/mcp", R"({"id":4,"method":"end"})", { { "Mcp-Session-Id", session } })).status, 200u);
    EXPECT_EQ(ping(session).status, 404u);

    // An initialize whose relay fails ends the session it opened, and still names it.
    page = [](const json&, const std::string&) -> RelayAnswer { return failure("no hub window"); };
    auto failed = send(post("/mcp", R"({"jsonrpc":"2.0","id":"i","method":"initialize"})"));
    EXPECT_EQ(failed.body, error_body("\"i\"", -32603, "Internal error"));
    EXPECT_EQ(header(failed, "Mcp-Session-Id").value_or("").size(), 32u);
    // The reply names the session, yet the failed relay has already ended it.
    EXPECT_FALSE(sessions.contains(header(failed, "Mcp-Session-Id").value_or("")));
    // One the page answers with null stays.
    page = [](const json&, const std::string&) -> RelayAnswer { return std::optional<json>(); };
    auto unanswered = send(post("/mcp", R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"));
    // A null answer to an initialize is an error to the client, but the session stays.
    EXPECT_EQ(unanswered.body, error_body("3", -32603, "No answer"));
    EXPECT_TRUE(sessions.contains(header(unanswered, "Mcp-Session-Id").value_or("")));

    // A "/control" session ends the same way, and its label comes back with the next message.
    page = echo;
    // The blank and the "!" are dropped, giving the key "control:mytool".
    const platform::HttpHeader label { "X-Quorvane-Session", "my tool!" };
    EXPECT_EQ(
        json::parse(send(post("/control", R"({"id":1,"method":"x"})", { label })).body.value_or(""))["result"]["key"],
        "control:mytool");
    // Erasing the entry stands in for a session that has ended.
    EXPECT_EQ(sessions.erase("control:mytool"), 1u);
    // An initialize on "/control" gets no Mcp-Session-Id header, but its label's session is opened
    // again.
    auto initialize_on_control = send(post("/control", R"({"id":1,"method":"initialize"})", { label }));
    EXPECT_EQ(header(initialize_on_control, "Mcp-Session-Id"), std::nullopt);
    EXPECT_EQ(json::parse(initialize_on_control.body.value_or(""))["result"]["key"], "control:mytool");
    EXPECT_TRUE(sessions.contains("control:mytool"));
    page = [](const json& message, const std::string&) -> RelayAnswer {
        return std::optional<json>(rpc_error(message["id"], -32002, "bye"));
    };
    // A -32002 answer ends a "/control" session just as it ends an "/mcp" one.
    EXPECT_EQ(send(post("/control", R"({"id":2,"method":"x"})", { label })).status, 200u);
    EXPECT_FALSE(sessions.contains("control:mytool"));
}

} // namespace
} // namespace quorvane_desktop::control
